#pragma once

#include "desktop/assets/asset_table.h"

namespace quillmere::desktop::assets {

// The front end built into the program (library quillmere_product_assets).
const EmbeddedAssetTable& product_asset_table();

}  // namespace quillmere::desktop::assets
