// The position scene of the demonstration program: the protocol tables load from the library's resources,
// the codec packs the position-service requests, the simulated module's HCP device answers them and reports
// a second of NMEA output, and each decoded sentence reaches the location driver, loaded by the framework
// host, whose events a sensor client receives.
#include "demo_position.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "data_parser.h"
#include "hcpdb_resources.h"
#include "kelo/sim/hcp_device.h"
#include "kelo_umdf_host.h"
#include "kelo_win32.h"
#include "location_driver.h"
#include "location_sensor.h"
#include "service_message.h"
#include "text_utils.h"

namespace {

namespace hcp = kelo::sim::hcp;
using geobridge::EntityKey;
using geobridge::sProtocolBuffer;

constexpr uint8_t kPdsService = hcp::kServicePds;
constexpr wchar_t kSceneInstanceId[] = L"USB\\VID_1234&PID_5678&MI_03\\7&1A2B3C4D&0&0003";
constexpr wchar_t kSceneAdapterPath[] =
    L"\\\\?\\usb#vid_1234&pid_5678&mi_00#7&1a2b3c4d&0&0000#{ad498944-762f-11d0-8dcb-00c04fc3358c}\\{0a1b}";

// One second of a receiver's output, checksums added by Sentence().
const char* const kSecondOfOutput[] = {
    "GPGGA,123519.00,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,",
    "GPGSA,A,3,04,05,09,12,24,25,29,31,,,,,1.8,0.9,1.6",
    "GPGSV,2,1,08,04,62,281,45,05,17,043,38,09,45,174,44,12,33,305,41",
    "GPGSV,2,2,08,24,12,067,35,25,58,122,47,29,21,223,39,31,09,312,30",
    "GPRMC,123519.00,A,4807.0380,N,01131.0000,E,12.4,084.4,181226,,,A",
    "PHXFI,123519.0,4807.0380,N,01131.0000,E,545.4,12.5",
};

std::string Sentence(const std::string& body)
{
    unsigned sum = 0;
    for (char c : body) {
        sum ^= static_cast<unsigned char>(c);
    }
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return "$" + body + tail;
}

std::string Hex(const uint8_t* data, size_t size)
{
    std::string text;
    char byte[4];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", data[i]);
        text += byte;
    }
    return text;
}

std::string Printable(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '\0')) {
        text.pop_back();
    }
    return text;
}

// Counts the loader's messages; the delivered tables should give none.
class CountingLog final : public geobridge::cDB2StatusLog {
public:
    void Log(const std::wstring&, uint32_t) override { ++messages; }
    void Log(const wchar_t*, uint32_t) override { ++messages; }
    size_t messages = 0;
};

// A service message framed for the control channel: the 6-byte multiplexing header in front.
std::vector<uint8_t> Frame(uint8_t service, uint8_t clientId, const uint8_t* message, size_t size)
{
    const size_t muxLength = hcp::kMuxHeaderSize - 1 + size;
    std::vector<uint8_t> frame = {hcp::kInterfaceType, static_cast<uint8_t>(muxLength),
                                  static_cast<uint8_t>(muxLength >> 8), hcp::kMuxFlagsFromHost, service, clientId};
    frame.insert(frame.end(), message, message + size);
    return frame;
}

std::vector<uint8_t> TakeFrame(kelo::sim::HcpDevice& device)
{
    std::vector<uint8_t> frame(16 * 1024 + hcp::kMuxHeaderSize);
    frame.resize(device.TakeResponse(frame.data(), frame.size()));
    return frame;
}

uint8_t AskPdsClientId(kelo::sim::HcpDevice& device)
{
    const auto request = hcp::BuildRequest(hcp::kServiceCtl, 0, 1, 0x22, {hcp::U8Tlv(0x01, kPdsService)});
    device.OnEncapsulatedCommand(request.data(), request.size());
    hcp::Frame answer;
    const auto bytes = TakeFrame(device);
    const hcp::Tlv* id = hcp::ParseFrame(bytes, answer) == hcp::ParseStatus::Ok ? answer.Find(0x01) : nullptr;
    return id != nullptr && id->value.size() == 2 ? id->value[1] : 0;
}

bool LoadTables(FILE* out, geobridge::cCoreDatabase& db)
{
    CountingLog log;
    db.SetStatusLog(log);
    const bool loaded = db.LoadFromResources(geobridge::GetLibraryModule(), geobridge::kHcpdbResourceType);
    db.SetStatusLog(geobridge::cDB2TraceLog::Instance());
    std::fprintf(out, "tables: %s from resources: %zu fields, %zu struct rows, %zu entities, %zu enums, "
                      "%zu enum entries; %zu messages\n",
                 loaded ? "loaded" : "FAILED to load", db.GetFieldTable().size(), db.GetStructTable().size(),
                 db.GetEntityTable().size(), db.GetEnumTable().size(), db.GetEnumEntryTable().size(), log.messages);
    return loaded;
}

// Packs one request, sends it to the device and prints both sides.
bool Exchange(FILE* out, geobridge::cCoreDatabase& db, kelo::sim::HcpDevice& device, uint8_t clientId,
              const EntityKey& key)
{
    geobridge::sTlvInput input;
    input.key = key;
    input.isText = true;
    input.text = L"1";
    const sProtocolBuffer message = geobridge::PackServiceMessage(db, {input});
    if (!message.IsValid()) {
        std::fprintf(out, "  request [%u, %u, %u]: could not be packed\n", key[0], key[1], key[2]);
        return false;
    }
    geobridge::sDB2ProtocolEntity entity;
    db.FindEntity(key, entity);
    std::fprintf(out, "  %s\n    sent     %s\n", geobridge::WideToUtf8(entity.name).c_str(),
                 Hex(message.GetData(), message.GetSize()).c_str());
    const auto frame = Frame(kPdsService, clientId, message.GetData(), message.GetSize());
    device.OnEncapsulatedCommand(frame.data(), frame.size());
    const auto bytes = TakeFrame(device);
    hcp::Frame answer;
    const bool parsed = hcp::ParseFrame(bytes, answer) == hcp::ParseStatus::Ok;
    const auto result = parsed ? answer.GetResult() : std::nullopt;
    const bool ok = result && result->result == hcp::kResultSuccess;
    const std::string reply =
        bytes.size() > hcp::kMuxHeaderSize ? Hex(&bytes[hcp::kMuxHeaderSize], bytes.size() - hcp::kMuxHeaderSize) : "";
    std::fprintf(out, "    answered %s (%s)\n", reply.c_str(), ok ? "success" : "failure");
    return ok;
}

// The sentence of one Event Report indication frame, as the bridge decodes it; empty when it does not.
std::string DecodeReport(geobridge::cCoreDatabase& db, const std::vector<uint8_t>& frame)
{
    if (frame.size() <= hcp::kMuxHeaderSize) {
        return {};
    }
    const sProtocolBuffer message(new geobridge::sSharedBuffer(
        &frame[hcp::kMuxHeaderSize], static_cast<uint32_t>(frame.size() - hcp::kMuxHeaderSize),
        geobridge::ServiceToProtocolType(kPdsService, false)));
    for (const auto& record : geobridge::ParseServiceMessage(message)) {
        geobridge::cDataParser parser(db, message, record.key, record.data, record.length);
        if (parser.ReadAllFields() && !parser.GetFields().empty()) {
            return geobridge::WideToUtf8(parser.GetFields()[0].valueText);
        }
    }
    return {};
}

const char* KindName(int32_t kind)
{
    static const char* const kNames[] = {"GGA", "VTG", "RMC", "GLL", "GSA", "GSV", "PHXFI"};
    return kind >= 0 && kind < static_cast<int32_t>(std::size(kNames)) ? kNames[kind] : "none";
}

double DataDouble(IPortableDeviceValues* values, REFPROPERTYKEY key)
{
    PROPVARIANT v;
    PropVariantInit(&v);
    double value = 0;
    if (values != nullptr && SUCCEEDED(values->GetValue(key, &v))) {
        value = v.vt == VT_R8 ? v.dblVal : v.vt == VT_R4 ? v.fltVal : v.vt == VT_I4 ? v.lVal : 0;
    }
    PropVariantClear(&v);
    return value;
}

// What the client's events said: the last state change and the values of the last data event.
void PrintEvents(FILE* out, const std::vector<kelo::umdf::PostedEvent>& events)
{
    SensorState state = SENSOR_STATE_NOT_AVAILABLE;
    IPortableDeviceValues* values = nullptr;
    size_t dataEvents = 0;
    for (const auto& event : events) {
        if (event.stateChange) {
            state = event.state;
        } else {
            values = event.values;
            ++dataEvents;
        }
    }
    std::fprintf(out, "client: %zu events, state %s, %zu data updates; the last one:\n", events.size(),
                 state == SENSOR_STATE_READY ? "READY" : "not ready", dataEvents);
    std::fprintf(out, "  latitude   %.6f degrees\n", DataDouble(values, SENSOR_DATA_TYPE_LATITUDE_DEGREES));
    std::fprintf(out, "  longitude  %.6f degrees\n", DataDouble(values, SENSOR_DATA_TYPE_LONGITUDE_DEGREES));
    std::fprintf(out, "  altitude   %.1f m above sea level\n",
                 DataDouble(values, SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS));
    std::fprintf(out, "  speed      %.1f knots\n", DataDouble(values, SENSOR_DATA_TYPE_SPEED_KNOTS));
    std::fprintf(out, "  heading    %.1f degrees true\n", DataDouble(values, SENSOR_DATA_TYPE_TRUE_HEADING_DEGREES));
    std::fprintf(out, "  fix        quality %.0f, type %.0f, error radius %.1f m\n",
                 DataDouble(values, SENSOR_DATA_TYPE_FIX_QUALITY), DataDouble(values, SENSOR_DATA_TYPE_FIX_TYPE),
                 DataDouble(values, SENSOR_DATA_TYPE_ERROR_RADIUS_METERS));
    std::fprintf(out, "  satellites %.0f used\n", DataDouble(values, SENSOR_DATA_TYPE_SATELLITES_USED_COUNT));
}

// Drive C: mapped to a scratch folder whose system folder holds the bridge library as installed.
bool InstallBridgeLibrary(FILE* out)
{
    char pattern[] = "/tmp/kelo-demo-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::fprintf(out, "sensor driver: no scratch folder\n");
        return false;
    }
    static const std::string root = pattern;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    });
    std::error_code error;
    std::filesystem::create_directories(root + "/Windows/System32/drivers/UMDF", error);
    std::filesystem::copy_file(KELO_BRIDGE_LIBRARY, root + "/Windows/System32/drivers/UMDF/GeoBridge.dll", error);
    if (error) {
        std::fprintf(out, "sensor driver: bridge library not installed (%s)\n", error.message().c_str());
        return false;
    }
    kelo::win32::SetDriveRoot(L'C', root);
    kelo::win32::SetShellFolder(CSIDL_SYSTEM, L"C:\\Windows\\System32");
    return true;
}

// The location driver under the framework host, as the platform loads it for the NMEA port's device node.
bool StartSensorDriver(FILE* out, kelo::umdf::Host& host)
{
    // The system the driver meets: the bridge library in the system folder, the module's adapter listed.
    if (!InstallBridgeLibrary(out)) {
        return false;
    }
    kelo::win32::AddDeviceInterface({GUID_NDIS_LAN_CLASS, kSceneAdapterPath, true, L""});
    kelo::umdf::DriverLibrary library;
    library.getClassObject = &DllGetClassObject;
    library.canUnloadNow = &DllCanUnloadNow;
    library.version = &Microsoft_WDF_UMDF_Version;
    library.driverClass = CLSID_LocationSensorDriver;
    const HRESULT hr[] = {host.Load(library), host.AddDevice(kSceneInstanceId), host.Start()};
    for (HRESULT step : hr) {
        if (FAILED(step)) {
            std::fprintf(out, "sensor driver: start failed 0x%08X\n", static_cast<unsigned>(step));
            return false;
        }
    }
    std::fprintf(out, "sensor driver: loaded by the framework host, device started, sensor %s\n",
                 CLocationSensor::ProcessSensor() != nullptr ? "offered" : "missing");
    return CLocationSensor::ProcessSensor() != nullptr;
}

} // namespace

void KeloDemoPositionScene(FILE* out)
{
    std::fprintf(out, "== position: tables, codec, HCP device, NMEA parser, location sensor\n");
    geobridge::cCoreDatabase db;
    if (!LoadTables(out, db)) {
        return;
    }
    kelo::sim::HcpDevice device;
    const uint8_t clientId = AskPdsClientId(device);
    std::fprintf(out, "device: position-service client id %u\n", clientId);
    if (clientId == 0 || !Exchange(out, db, device, clientId, {48, 1, 16}) ||
        !Exchange(out, db, device, clientId, {48, 49, 1})) {
        return;
    }

    kelo::umdf::Host host;
    if (!StartSensorDriver(out, host)) {
        return;
    }
    kelo::umdf::SensorClient client(host);
    if (FAILED(client.Connect()) || FAILED(client.Subscribe())) {
        std::fprintf(out, "client: could not connect\n");
        return;
    }
    std::fprintf(out, "client: connected and subscribed\n");
    CNmeaParser parser;
    std::fprintf(out, "device: NMEA event reports, decoded by the codec, given to the sensor as the bridge does\n");
    bool first = true;
    for (const char* body : kSecondOfOutput) {
        device.PushNmea(Sentence(body));
        const auto frame = TakeFrame(device);
        if (first && frame.size() > hcp::kMuxHeaderSize + 16) {
            std::fprintf(out, "  indication %s ... (%zu bytes)\n", Hex(&frame[hcp::kMuxHeaderSize], 16).c_str(),
                         frame.size() - hcp::kMuxHeaderSize);
            first = false;
        }
        const std::string text = DecodeReport(db, frame);
        const int32_t kind = parser.ParseText(std::wstring(text.begin(), text.end()));
        std::fprintf(out, "  %-5s %s\n", KindName(kind), Printable(text).c_str());
        CLocationSensor::OnNmeaText(text.c_str());
    }
    // The fix sentence makes the sensor ready: one state change and at least one data update.
    PrintEvents(out, client.WaitEvents(2));
    client.Close();
    host.Unload();
}
