// kelo_demo: brings the driver set up against the simulated module and tells, scene by scene, what happens.
#include <cstdio>

#include "demo.h"

namespace kelo::demo {

// The object is built on the first call and lives until the program ends. The serial scenes pass
// the driver object, the PDOs and the port names to one another through it.
World& TheWorld()
{
    static World world;
    return world;
}

void Say(const std::string& line)
{
    std::printf("    %s\n", line.c_str());
    std::fflush(stdout);
}

std::string Utf8(const std::u16string& text)
{
    return kernel::ToUtf8(text);
}

// A linear search of the table gives the text; a status without an entry is shown as its hex
// value, so 0xC000000D becomes "status 0xC000000D".
std::string StatusText(NTSTATUS status)
{
    struct Named {
        NTSTATUS status;
        const char* name;
    };
    static const Named names[] = {
        {STATUS_SUCCESS, "success"},
        {STATUS_DEVICE_BUSY, "refused: the port is in use"},
        {STATUS_UNSUCCESSFUL, "unsuccessful"},
        {STATUS_DELETE_PENDING, "refused: the port is going away"},
        {STATUS_OBJECT_NAME_NOT_FOUND, "no such port"},
        {STATUS_OBJECT_NAME_INVALID, "refused: bad port name"},
    };
    for (const Named& n : names) {
        if (n.status == status) {
            return n.name;
        }
    }
    char text[32];
    std::snprintf(text, sizeof(text), "status 0x%08X", (unsigned)status);
    return text;
}

} // namespace kelo::demo

int main()
{
    using namespace kelo::demo;
    kelo::kernel::Reset();
    std::vector<Scene> scenes = SerialScenes();
    // The scenes run in the order they are appended here, after the serial ones, which have
    // unloaded their driver by then.
    for (auto more : {PowerScenes, NetworkScenes, PositionScenes}) {
        for (Scene& scene : more()) {
            scenes.push_back(std::move(scene));
        }
    }
    std::printf("Kelo driver set on the simulated module\n");
    int number = 1;
    for (const Scene& scene : scenes) {
        std::printf("\n[%d] %s\n", number++, scene.title.c_str());
        // A failed scene ends the run with exit code 1, because later scenes may need what it
        // should have left: COM5 can be opened only once the plug-in scene has made it.
        if (!scene.run()) {
            std::printf("\nThe show stops here.\n");
            return 1;
        }
    }
    std::printf("\nDone.\n");
    return 0;
}
