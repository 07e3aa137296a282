// Linked into the test build of vesmer only: the catalog of support/test_catalog.h.
#include "support/test_catalog.h"

namespace {

const bool installed = vesmer::test::install_test_catalog();

}  // namespace
