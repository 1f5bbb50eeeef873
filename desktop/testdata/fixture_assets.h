#pragma once

#include "desktop/assets/asset_table.h"

namespace quillmere::desktop::assets {

// The two-page fixture front end (library quillmere_fixture_assets).
const EmbeddedAssetTable& fixture_asset_table();

}  // namespace quillmere::desktop::assets
