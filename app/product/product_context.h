#pragma once

// The program's own data that the desktop host runs with: its identity, its windows, its content
// policies, its icon, its update settings and its permission rows. Handed to the host at start-up.

#include "desktop/assets/asset_table.h"
#include "desktop/config/application_context.h"

namespace quillmere::app::product {

desktop::config::ApplicationContext product_context(const desktop::assets::EmbeddedAssetTable& assets);

}  // namespace quillmere::app::product
