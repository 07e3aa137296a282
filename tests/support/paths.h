#pragma once
// Where the checkout and the build are, and the programs some tests run. Each is defined in a
// small source generated for its test (vs_paths in cmake/helpers.cmake) rather than passed to the
// test's sources as a macro, so that they compile the same in every clone of the tree.

namespace vesmer::test::paths {

extern const char* const source;  // the checkout
extern const char* const binary;  // the build
// Only the tests that run them have these.
extern const char* const cli;          // vesmer-cli
extern const char* const cli_testcat;  // vesmer-cli with the test catalog
extern const char* const vesmer;       // the desktop program
extern const char* const locales;      // locales made for the tests (LOCPATH)

}  // namespace vesmer::test::paths
