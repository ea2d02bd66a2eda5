#include "feature/portmapper/portmapper.h"

#include "feature/feature.h"
#include "net/portmapper/portmapper.h"
#include "net/portmapper/portmappertype/portmappertype.h"

namespace hollin::portmapper {

void Init() {
  feature::Registration reg = feature::Register("portmapper");
  reg.Set(portmappertype::PortMapperHook, newPortMapper);
}

}  // namespace hollin::portmapper
