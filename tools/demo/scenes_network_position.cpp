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
        {"Position: the module's GPS fixes reach a sensor client through the whole driver set", [] {
             KeloDemoPositionScene(stdout);
             return true;
         }},
    };
}

} // namespace kelo::demo
