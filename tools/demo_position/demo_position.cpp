// The position scene of the demonstration program: the protocol tables load from the library's resources,
// the codec packs the position-service requests, the simulated module's HCP device answers them and reports
// a second of NMEA output, and each decoded sentence goes through the NMEA parser into the location sensor.
#include "demo_position.h"

#include <map>
#include <string>
#include <vector>

#include "data_parser.h"
#include "hcpdb_resources.h"
#include "kelo/sim/hcp_device.h"
#include "location_sensor.h"
#include "service_message.h"
#include "text_utils.h"

namespace {

namespace hcp = kelo::sim::hcp;
using geobridge::EntityKey;
using geobridge::sProtocolBuffer;

constexpr uint8_t kPdsService = hcp::kServicePds;
constexpr wchar_t kSceneInstanceId[] = L"USB\\VID_1234&PID_5678&MI_03\\7&1A2B3C4D&0&0003";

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

// The device's named property store and the device, as the framework would give them to the sensor.
class SceneStore final : public IWDFNamedPropertyStore {
public:
    ~SceneStore()
    {
        for (auto& [name, value] : values_) {
            PropVariantClear(&value);
        }
    }
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetNamedValue(LPCWSTR name, PROPVARIANT* pv) override
    {
        auto it = values_.find(name);
        return it == values_.end() ? HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) : PropVariantCopy(pv, &it->second);
    }
    STDMETHODIMP SetNamedValue(LPCWSTR name, const PROPVARIANT* pv) override
    {
        PROPVARIANT copy;
        const HRESULT hr = PropVariantCopy(&copy, pv);
        if (SUCCEEDED(hr)) {
            PropVariantClear(&values_[name]);
            values_[name] = copy;
        }
        return hr;
    }

private:
    std::map<std::wstring, PROPVARIANT> values_;
};

class SceneDevice final : public IWDFDevice {
public:
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP RetrieveDevicePropertyStore(LPCWSTR, WDF_PROPERTY_STORE_RETRIEVE_FLAGS, IWDFNamedPropertyStore** store,
                                             WDF_PROPERTY_STORE_DISPOSITION*) override
    {
        *store = &store_;
        return S_OK;
    }
    void STDMETHODCALLTYPE GetDefaultIoQueue(IWDFIoQueue** queue) override { *queue = nullptr; }
    STDMETHODIMP CreateIoQueue(IUnknown*, BOOL, WDF_IO_QUEUE_DISPATCH_TYPE, BOOL, BOOL, IWDFIoQueue**) override
    {
        return E_NOTIMPL;
    }

private:
    SceneStore store_;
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

double DataDouble(CLocationSensor& sensor, REFPROPERTYKEY key)
{
    PROPVARIANT v;
    PropVariantInit(&v);
    double value = 0;
    if (SUCCEEDED(sensor.GetDataValue(key, &v))) {
        value = v.vt == VT_R8 ? v.dblVal : v.vt == VT_R4 ? v.fltVal : v.vt == VT_I4 ? v.lVal : 0;
    }
    PropVariantClear(&v);
    return value;
}

void PrintDataFields(FILE* out, CLocationSensor& sensor)
{
    std::fprintf(out, "sensor: state %s\n", sensor.GetState() == SENSOR_STATE_READY ? "READY" : "not ready");
    std::fprintf(out, "  latitude   %.6f degrees\n", DataDouble(sensor, SENSOR_DATA_TYPE_LATITUDE_DEGREES));
    std::fprintf(out, "  longitude  %.6f degrees\n", DataDouble(sensor, SENSOR_DATA_TYPE_LONGITUDE_DEGREES));
    std::fprintf(out, "  altitude   %.1f m above sea level\n",
                 DataDouble(sensor, SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS));
    std::fprintf(out, "  speed      %.1f knots\n", DataDouble(sensor, SENSOR_DATA_TYPE_SPEED_KNOTS));
    std::fprintf(out, "  heading    %.1f degrees true\n", DataDouble(sensor, SENSOR_DATA_TYPE_TRUE_HEADING_DEGREES));
    std::fprintf(out, "  fix        quality %.0f, type %.0f, error radius %.1f m\n",
                 DataDouble(sensor, SENSOR_DATA_TYPE_FIX_QUALITY), DataDouble(sensor, SENSOR_DATA_TYPE_FIX_TYPE),
                 DataDouble(sensor, SENSOR_DATA_TYPE_ERROR_RADIUS_METERS));
    std::fprintf(out, "  satellites %.0f used\n", DataDouble(sensor, SENSOR_DATA_TYPE_SATELLITES_USED_COUNT));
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

    CLocationSensor* sensor = new CLocationSensor();
    SceneDevice framework;
    if (FAILED(sensor->Initialize(kSceneInstanceId, &framework))) {
        std::fprintf(out, "sensor: could not initialise\n");
        sensor->Release();
        return;
    }
    CLocationSensor::SetProcessSensor(sensor);
    CNmeaParser parser;
    std::fprintf(out, "device: NMEA event reports, decoded by the codec, parsed, given to the sensor\n");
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
    PrintDataFields(out, *sensor);
    CLocationSensor::SetProcessSensor(nullptr);
    sensor->Release();
}
