// The demonstration's scenes: each prints what happens in a few plain lines. Later drivers add their scenes
// to the list in main.cpp.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kelo/kernel_client.h"
#include "kelo/kernel_host.h"

// The serial driver's image exports only its entry point, under this name.
extern "C" NTSTATUS KeloSerialDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

namespace kelo::demo {

struct Scene {
    std::string title;
    std::function<bool()> run;  // false stops the show
};

// State shared by the scenes.
struct World {
    PDRIVER_OBJECT serialDriver = nullptr;
    std::vector<PDEVICE_OBJECT> serialPdos;
    std::vector<std::u16string> serialPorts;
};

World& TheWorld();
void Say(const std::string& line);
std::string StatusText(NTSTATUS status);
std::string Utf8(const std::u16string& text);

std::vector<Scene> SerialScenes();
std::vector<Scene> PowerScenes();
std::vector<Scene> NetworkScenes();
std::vector<Scene> PositionScenes();

} // namespace kelo::demo
