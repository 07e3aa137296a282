#include "catalog.h"

#include "shell/assets.h"

extern const vesmer::shell::AssetTable vs_ui_assets;

namespace vesmer {

std::string catalog_text() {
  auto text = shell::find_asset(vs_ui_assets, "/locales/en.json");
  return text ? *text : std::string("{}");
}

}  // namespace vesmer
