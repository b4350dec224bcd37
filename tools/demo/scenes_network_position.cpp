// Scenes of the network driver and of the position path; each comes as a self-contained scene of its area.
#include <cstdio>

#include "demo.h"
#include "demo_ndis/ndis_scene.h"
#include "demo_position/demo_position.h"

namespace kelo::demo {

std::vector<Scene> NetworkScenes()
{
    return {
        {"The network driver brings an adapter up and halts it", [] {
             KeloDemoNetworkScene(stdout);
             return true;
         }},
    };
}

std::vector<Scene> PositionScenes()
{
    return {
        {"Position: the protocol tables, the position service and the location sensor", [] {
             KeloDemoPositionScene(stdout);
             return true;
         }},
    };
}

} // namespace kelo::demo
