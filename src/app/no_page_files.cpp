// The asset table of the programs that serve no page: the build's own tool that writes the page's
// declarations (it runs before the page exists) and the fuzz targets. It holds no file.

#include "app/assets.h"

namespace kelm::app {

const AssetTable& embedded_assets() {
  static const AssetTable table{};
  return table;
}

}  // namespace kelm::app
