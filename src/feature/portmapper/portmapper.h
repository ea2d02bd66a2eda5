// The port-mapping feature: without it no port mapper exists anywhere in the node.
#pragma once

namespace hollin::portmapper {

// Registers "portmapper" and, when it is enabled, installs the port mapper's constructor in
// portmappertype::PortMapperHook. Called once at load, after feature::Init.
void Init();

}  // namespace hollin::portmapper
