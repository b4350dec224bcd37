// The sensor as its clients use it, in sequences drawn from a seed: clients connecting, subscribing and
// leaving (more often than they came, too), value and set requests with repeated, unknown and skipped keys,
// the receiver's text through the bridge (fixes, no-fix sentences of every kind, refused, cut short and
// non-ASCII lines), sleep and resume, a removal query, the adapter leaving and coming back. A small model
// of what a client is promised is checked after every step; a failing seed is printed with a shortened
// sequence, which becomes a row of the regression table.
#include "kelo/sanitized.h"
#include "sensor_answers.h"
#include "sensor_fixture.h"

#include <cstdlib>
#include <functional>
#include <random>
#include <sstream>

namespace {

// ------------------------------------------------------------------------------------------- the model

// What a client is promised: the state and its events, the fix last reported, the fields of the last
// accepted sentences the model follows, the clients and subscribers, and when the bridge runs.
struct Model {
    int clients = 0;
    int subscribers = 0;
    bool adapterPresent = true;
    bool adapterKnown = false; // the sensor resolved the adapter and keeps its path
    // Counts of calls, compared after every step with the counts the fake bridge keeps.
    int starts = 0;
    int stops = 0;
    bool running = false;
    bool suspended = false; // asleep, or asked for removal: the device's next event is a resume
    ULONG state = SENSOR_STATE_NO_DATA;
    // Step clears both flags before each operation, so they cover one step only.
    bool stateSignalled = false; // this step
    bool dataSignalled = false;
    // DBL_MAX means that no fix counts as reported, so the next one always differs from it and is
    // news.
    double reportedLatitude = DBL_MAX; // the fix last reported with a data update
    double reportedRadius = DBL_MAX;
    // While these hold INT_MAX and DBL_MAX, the sensor's own fields have to be VT_EMPTY.
    int32_t fixQuality = INT_MAX;      // the data fields of the last accepted GGA and PHXFI
    double errorRadius = DBL_MAX;

    void Start()
    {
        // Counts a call even if the bridge runs already. A first client that connects during a
        // suspend starts it, and the resume starts it again: two starts with no stop between them.
        ++starts;
        running = true;
    }
    void Stop()
    {
        ++stops;
        running = false;
    }
    void Enter(ULONG next)
    {
        state = next;
        // A signal is due only if someone is subscribed at the moment of the change; a later
        // subscriber is not told of it.
        stateSignalled = stateSignalled || subscribers > 0;
    }
    void EndFix()
    {
        // Only a sensor that had a fix can lose it. In the other states a no-fix sentence changes
        // nothing and signals nothing. Forgetting the reported fix makes the same position news
        // again when it returns.
        if (state == SENSOR_STATE_READY) {
            Enter(SENSOR_STATE_INITIALIZING);
            reportedLatitude = DBL_MAX;
            reportedRadius = DBL_MAX;
        }
    }
    void Fix(double latitude, double radius)
    {
        // Follows every accepted fix and survives EndFix, unlike reportedRadius, because the data
        // field keeps its last value after the fix is lost.
        errorRadius = radius;
        if (state != SENSOR_STATE_READY) {
            Enter(SENSOR_STATE_READY);
        }
        // The fix is remembered as reported even when nobody listens. Fix A, then a subscription,
        // then fix A again gives no data event; fix B after that does, since its latitude and
        // radius are new.
        if (latitude != reportedLatitude || radius != reportedRadius) {
            dataSignalled = dataSignalled || subscribers > 0;
            reportedLatitude = latitude;
            reportedRadius = radius;
        }
    }
    bool ResolveAdapter()
    {
        // A path once found is kept after the adapter has left, so a second client can still
        // connect. It is forgotten when the last client leaves or when the source is stopped under
        // connected clients.
        adapterKnown = adapterKnown || adapterPresent;
        return adapterKnown;
    }
};

// --------------------------------------------------------------------------------------- the sentences

std::string Sentence(const std::string& body, const char* ending = "\r\n")
{
    const std::wstring wide = Nmea(body, ending);
    std::string narrow;
    for (wchar_t c : wide) {
        // Only the low byte of each character is kept, so the byte 0xB0 in one of the fixes
        // reaches the sensor unchanged.
        narrow.push_back(static_cast<char>(c));
    }
    return narrow;
}

struct Line {
    const char* name;
    std::string text;
    // What the sentence does to the model if the bridge delivers it; an empty effect means that
    // the sensor's state, events and followed fields must not change.
    std::function<void(Model&)> effect;
};

const std::vector<Line>& Lines()
{
    // A step picks its sentence as choice modulo the length of this table, so adding, removing or
    // moving a row changes what the recorded choices in RegressionRows mean. The latitudes are
    // degrees plus minutes: 4807.038 is 48 + 7.038 / 60 = 48.1173.
    static const std::vector<Line> lines = {
        {"fix A", Sentence("PHXFI,123519.0,4807.038,N,01131.000,E,545.4,12.5"), [](Model& m) { m.Fix(48.1173, 12.5); }},
        {"fix B", Sentence("PHXFI,123520.0,4807.040,N,01131.000,E,545.4,20.0"),
         [](Model& m) { m.Fix(48.0 + 7.04 / 60.0, 20.0); }},
        {"fix A with a byte beyond ASCII", Sentence("PHXFI,123521.0,4807.038,N,01131.000,E,545.4\xB0,12.5"),
         [](Model& m) { m.Fix(48.1173, 12.5); }},
        {"PHXFI without a fix", Sentence("PHXFI,123521.0,,,,,,"), [](Model& m) { m.EndFix(); }},
        {"PHXFI refused", Sentence("PHXFI,123522.0,4807.038,N,01131.000,E,545.4,-1"), [](Model& m) { m.EndFix(); }},
        {"GGA fix", Sentence("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),
         [](Model& m) { m.fixQuality = 1; }},
        {"GGA receiver without a fix", "$GPGGA,235946.005,8960.000000,N,00000.000000,E,0,0,,137.000,M,13.000,M,,*49\r\n",
         [](Model& m) {
             // The quality 0 is taken into the data fields and the fix ends as well, whereas the
             // refused GGA with quality 9 does neither.
             m.fixQuality = 0;
             m.EndFix();
         }},
        {"GGA refused", Sentence("GPGGA,123519,4807.038,N,01131.000,E,9,08,0.9,545.4,M,46.9,M,,"), [](Model&) {}},
        {"RMC active", Sentence("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W"), [](Model&) {}},
        {"RMC receiver without a fix",
         Sentence("GPRMC,235946.005,V,8960.000000,N,00000.000000,E,0.000000,0.000000,060180,,,N"),
         [](Model& m) { m.EndFix(); }},
        {"GLL void", Sentence("GPGLL,4916.45,N,12311.12,W,225444,V,"), [](Model& m) { m.EndFix(); }},
        {"GSA", Sentence("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1"), [](Model&) {}},
        {"fix cut short", "$PHXFI,123519.0,4807.0\r\n", [](Model&) {}},
        {"fix with a wrong checksum", "$PHXFI,123519.0,4807.038,N,01131.000,E,545.4,12.5*00\r\n", [](Model&) {}},
        {"non-ASCII noise", "\xFF\xFE$\x80\x9F,*\r\n", [](Model&) {}},
    };
    return lines;
}

// ------------------------------------------------------------------------------------------- the world

const PROPERTYKEY kUnknownKey = {{0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}}, 2};
// Shares its format id with a real field, but the property id 0 means it has to be skipped and not
// answered with an error.
const PROPERTYKEY kNoIdKey = {SENSOR_DATA_TYPE_LATITUDE_DEGREES.fmtid, 0};

const PROPERTYKEY kDataKeys[] = {
    SENSOR_DATA_TYPE_TIMESTAMP,         SENSOR_DATA_TYPE_ERROR_RADIUS_METERS,  SENSOR_DATA_TYPE_FIX_QUALITY,
    SENSOR_DATA_TYPE_LATITUDE_DEGREES,  SENSOR_DATA_TYPE_LONGITUDE_DEGREES,    SENSOR_DATA_TYPE_SATELLITES_USED_COUNT,
    SENSOR_DATA_TYPE_SPEED_KNOTS,       SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS,
};
const PROPERTYKEY kPropertyKeys[] = {
    SENSOR_PROPERTY_STATE, SENSOR_PROPERTY_FRIENDLY_NAME, SENSOR_PROPERTY_MIN_REPORT_INTERVAL, WPD_OBJECT_ID,
};

// One run: a sensor initialised as the device callback does, its events, and the model beside it. Every
// step returns what a client would have seen wrong, or nothing.
class Run {
public:
    Run()
    {
        ResetBridgeScene();
        // Taken before the events exist, so Finish finds the same number only if the events and
        // everything the sensor opened are closed again.
        handles_ = kelo::win32::OpenHandleCount();
        dataUpdated_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        stateChanged_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        sensor_ = new CLocationSensor();
        if (sensor_->Initialize(kInstanceId, &device_) != S_OK) {
            // A constructor cannot return what went wrong, so the text is kept and Replay asks for
            // it before the first step.
            failure_ = "the sensor did not initialise";
        }
        sensor_->SetEventHandles(dataUpdated_, stateChanged_);
        CLocationSensor::SetProcessSensor(sensor_);
    }
    ~Run()
    {
        CLocationSensor::SetProcessSensor(nullptr);
        // After Finish the sensor and both handles are null and nothing is released twice. A
        // replay that stops at a failing step never reaches Finish and leaves the whole cleanup to
        // this destructor.
        if (sensor_ != nullptr) {
            sensor_->Release();
        }
        CloseHandle(dataUpdated_);
        CloseHandle(stateChanged_);
    }

    // The operations: each draws its own choices and tells the model what it did.
    using Operation = std::string (Run::*)();
    struct OperationRow {
        const char* name;
        // The share of the draws: the weights add up to 29, so NMEA text comes up in about 10 of
        // 29 steps.
        int weight;
        Operation run;
        bool sentence = false; // its choice picks one of Lines()
    };
    static const std::vector<OperationRow>& Operations()
    {
        // A drawn step stores its row's index, so a new operation belongs at the end of the table;
        // anywhere else it would shift the recorded regression steps. Changing a weight leaves
        // those steps alone but gives every seed another sequence.
        static const std::vector<OperationRow> rows = {
            {"connect", 3, &Run::Connect},         {"disconnect", 3, &Run::Disconnect},
            {"subscribe", 2, &Run::Subscribe},     {"unsubscribe", 2, &Run::Unsubscribe},
            {"get data fields", 2, &Run::GetDataFields}, {"get properties", 1, &Run::GetProperties},
            {"set properties", 1, &Run::SetProperties},  {"NMEA text", 10, &Run::Text, true},
            {"suspend", 1, &Run::Suspend},         {"resume", 1, &Run::Resume},
            {"removal query", 1, &Run::RemovalQuery}, {"adapter leaves", 1, &Run::AdapterLeaves},
            {"adapter returns", 1, &Run::AdapterReturns},
        };
        return rows;
    }

    // One step; then every invariant. What went wrong, or empty.
    std::string Step(size_t operation, uint32_t choice)
    {
        choice_ = choice;
        model_.stateSignalled = false;
        model_.dataSignalled = false;
        std::string wrong = (this->*Operations()[operation].run)();
        // The checks run in this order and stop at the first complaint, so the message names the
        // operation's own wrong answer before any effect of it.
        for (auto invariant : {&Run::StateFollowsTheModel, &Run::EventsGoOnlyToSubscribersOncePerChange,
                               &Run::TheBridgeRunsWhileAClientIsConnected, &Run::DataFieldsAreThoseOfTheLastSentences}) {
            if (wrong.empty()) {
                wrong = (this->*invariant)();
            }
        }
        return wrong;
    }

    // The end: every client leaves, the sensor is released, and nothing of it is left.
    std::string Finish()
    {
        // The clients leave through the ordinary operation, so each answer is checked and the
        // model counts along. Each pass takes one client off, and the loop ends at zero.
        while (model_.clients > 0) {
            if (std::string wrong = Disconnect(); !wrong.empty()) {
                return wrong;
            }
        }
        if (model_.running) {
            return "the bridge still runs after the last client left";
        }
        CLocationSensor::SetProcessSensor(nullptr);
        sensor_->Release();
        sensor_ = nullptr;
        CloseHandle(dataUpdated_);
        CloseHandle(stateChanged_);
        dataUpdated_ = stateChanged_ = nullptr;
        // Asked only now, because the sensor may hold the library for as long as it lives.
        if (BridgeScene::Get().DriverLoads() != 0) {
            return "the bridge library is still loaded after the sensor went";
        }
        if (kelo::win32::OpenHandleCount() != handles_) {
            return "handles are left open after the sensor went";
        }
        return {};
    }

    const std::string& Failure() const { return failure_; }

private:
    static bool Signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }
    static std::string Result(const char* what, HRESULT got, HRESULT expected)
    {
        // An empty text means that all is well, here and in every operation and invariant.
        if (got == expected) {
            return {};
        }
        std::ostringstream text;
        text << what << " answered 0x" << std::hex << static_cast<uint32_t>(got) << ", not 0x"
             << static_cast<uint32_t>(expected);
        return text.str();
    }

    // ----- operations
    std::string Connect()
    {
        // The model decides first whether an adapter can be found. If not, any failure code will
        // do, and the client is not counted.
        const bool resolves = model_.ResolveAdapter();
        const HRESULT hr = sensor_->OnClientConnect(nullptr, id_);
        if (!resolves) {
            return SUCCEEDED(hr) ? "a client connected without an adapter" : std::string();
        }
        // Only the first client starts the bridge. One who joins others during a suspend starts
        // nothing; the resume does that for all of them.
        if (++model_.clients == 1) {
            model_.Start();
        }
        return Result("connect", hr, S_OK);
    }
    std::string Disconnect()
    {
        const HRESULT hr = sensor_->OnClientDisconnect(nullptr, id_);
        // With nobody connected the model stays as it is: the extra call must be refused and must
        // not stop the bridge.
        if (model_.clients == 0) {
            return Result("disconnect beyond the connects", hr, E_UNEXPECTED);
        }
        if (--model_.clients == 0) {
            // The last client's leaving stops the bridge even if a suspend has stopped it before,
            // so that sequence counts two stops. The state is not touched: a sensor that was ready
            // remains so.
            model_.Stop();
            model_.adapterKnown = false;
        }
        return Result("disconnect", hr, S_OK);
    }
    std::string Subscribe()
    {
        ++model_.subscribers;
        return Result("subscribe", sensor_->OnClientSubscribeToEvents(nullptr, id_), S_OK);
    }
    std::string Unsubscribe()
    {
        const HRESULT hr = sensor_->OnClientUnsubscribeFromEvents(nullptr, id_);
        // The model's count is tested before it is lowered, so it cannot fall below zero.
        if (model_.subscribers == 0) {
            return Result("unsubscribe beyond the subscriptions", hr, E_UNEXPECTED);
        }
        --model_.subscribers;
        return Result("unsubscribe", hr, S_OK);
    }
    // A request of up to six keys drawn from the known ones, an unknown one and one without an id.
    template <size_t N>
    std::string ValueRequest(const PROPERTYKEY (&known)[N], bool properties)
    {
        CComPtr<IPortableDeviceKeyCollection> keys;
        CoCreateInstance(CLSID_PortableDeviceKeyCollection, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&keys));
        std::vector<PROPERTYKEY> distinct;
        // Between none and six keys; an empty request has to be answered as well.
        const uint32_t count = choice_ % 7;
        for (uint32_t i = 0; i < count; ++i) {
            // Each key looks at the choice three bits further on. With the eight data keys the
            // modulus is 10, where 8 means the unknown key and 9 the one without an id. Choice 73
            // asks for 73 % 7 = 3 keys: 73 >> 3 = 9 is the key without an id, 73 >> 6 = 1 the
            // error radius and 73 >> 9 = 0 the timestamp.
            const uint32_t pick = (choice_ >> (3 + 3 * i)) % (N + 2);
            const PROPERTYKEY key = pick < N ? known[pick] : pick == N ? kUnknownKey : kNoIdKey;
            keys->Add(key);
            const bool skipped = key.pid == 0;
            bool seen = false;
            for (const auto& d : distinct) {
                seen = seen || IsEqualPropertyKey(d, key);
            }
            if (!skipped && !seen) {
                distinct.push_back(key);
            }
        }
        CComPtr<IPortableDeviceValues> values;
        const HRESULT hr = properties ? sensor_->OnGetProperties(nullptr, id_, keys, &values)
                                      : sensor_->OnGetDataFields(nullptr, id_, keys, &values);
        // This also catches a null `values`, so the loop below may use the pointer.
        if (std::string wrong = ValueAnswerWrong(hr, keys, values); !wrong.empty()) {
            return wrong;
        }
        // Of the keys here only the unknown one has no value.
        for (const auto& key : distinct) {
            PROPVARIANT value;
            PropVariantInit(&value);
            values->GetValue(key, &value);
            const bool error = value.vt == VT_ERROR;
            PropVariantClear(&value);
            if (error != IsEqualPropertyKey(key, kUnknownKey)) {
                return error ? "a known key was answered with an error" : "an unknown key was answered with a value";
            }
        }
        return {};
    }
    std::string GetDataFields() { return ValueRequest(kDataKeys, false); }
    std::string GetProperties() { return ValueRequest(kPropertyKeys, true); }
    std::string SetProperties()
    {
        CComPtr<IPortableDeviceValues> request;
        CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&request));
        // None, one or two properties, and the two may be the same: choice 2 draws the state key
        // twice.
        const uint32_t count = choice_ % 3;
        for (uint32_t i = 0; i < count; ++i) {
            request->SetUnsignedIntegerValue(kPropertyKeys[(choice_ >> (2 + i)) % std::size(kPropertyKeys)], 5);
        }
        CComPtr<IPortableDeviceValues> results;
        const HRESULT hr = sensor_->OnSetProperties(nullptr, id_, request, &results);
        DWORD asked = 0;
        // The request itself is asked for its size, because a key set twice is held once.
        request->GetCount(&asked);
        DWORD answered = 0;
        // For an empty request the sensor may leave the results null; that counts as nothing
        // answered.
        if (results != nullptr) {
            results->GetCount(&answered);
        }
        if (asked != 0 && hr != S_FALSE) {
            return Result("a set request", hr, S_FALSE);
        }
        return answered == asked ? std::string() : "a set request was not answered for each key";
    }
    // The bridge delivers text only while it runs.
    std::string Text()
    {
        const Line& line = Lines()[choice_ % Lines().size()];
        // The text goes in through the function the sensor gave the bridge at its start, the same
        // way the real bridge would deliver it.
        const GeoBridgeNmeaCallback callback = Bridge().lastCallback.load();
        if (!model_.running || callback == nullptr) {
            return {};
        }
        line.effect(model_);
        callback(line.text.c_str());
        return {};
    }
    // Sleep, and a removal query (cancelled by the resume that follows); the device sees each once.
    std::string Suspend()
    {
        // A suspend or a removal query that follows either of them without a resume between is
        // dropped, as the flag is shared.
        if (!model_.suspended) {
            sensor_->SuspendLocationSource();
            // A sleeping sensor that had a fix is expected to get one again and waits in the
            // initialising state; after a removal query it has no data.
            StopForClients(SENSOR_STATE_INITIALIZING);
        }
        return {};
    }
    std::string RemovalQuery()
    {
        if (!model_.suspended) {
            sensor_->StopLocationSource();
            StopForClients(SENSOR_STATE_NO_DATA);
        }
        return {};
    }
    void StopForClients(ULONG idle)
    {
        model_.suspended = true;
        // Without clients the bridge was already stopped, so no further stop is expected and a
        // known adapter stays known.
        if (model_.clients == 0) {
            return;
        }
        // The resume has to find the adapter anew. If it has left meanwhile, the clients stay
        // counted but the bridge is not started.
        model_.adapterKnown = false;
        model_.Stop();
        if (model_.state == SENSOR_STATE_READY) {
            // The reported fix is kept here, unlike in EndFix. If the same fix arrives after the
            // resume, it brings a state event but no data event.
            model_.Enter(idle);
        }
    }
    std::string Resume()
    {
        if (model_.suspended) {
            model_.suspended = false;
            sensor_->ResumeLocationSource();
            // The adapter is looked for first, even with no clients. After a suspend and a resume
            // the path is known, so a client can connect although the adapter left in between.
            if (model_.ResolveAdapter() && model_.clients > 0) {
                model_.Start();
            }
        }
        return {};
    }
    std::string AdapterLeaves()
    {
        BridgeScene::Get().ClearInterfaces();
        // Only later lookups are affected; a bridge that is running goes on and still delivers
        // text.
        model_.adapterPresent = false;
        return {};
    }
    std::string AdapterReturns()
    {
        // Clearing first keeps two returns in a row from listing the adapter twice.
        BridgeScene::Get().ClearInterfaces();
        BridgeScene::Get().AddAdapter(kAdapterPath);
        model_.adapterPresent = true;
        return {};
    }

    // ----- invariants
    std::string StateFollowsTheModel()
    {
        PROPVARIANT state;
        PropVariantInit(&state);
        sensor_->GetPropertyValue(SENSOR_PROPERTY_STATE, &state);
        // The state is read in both ways a caller can get it, directly and as a property, and the
        // two must agree.
        if (sensor_->GetState() != model_.state || state.ulVal != model_.state) {
            return "the sensor reports state " + std::to_string(sensor_->GetState()) + " (property " +
                   std::to_string(state.ulVal) + "), not " + std::to_string(model_.state);
        }
        return {};
    }
    std::string EventsGoOnlyToSubscribersOncePerChange()
    {
        // Reading an event also resets it, so both are read before either is judged and neither
        // can carry over into the next step.
        const bool state = Signalled(stateChanged_);
        const bool data = Signalled(dataUpdated_);
        if (state != model_.stateSignalled) {
            return state ? "a state change was signalled that a subscriber should not see"
                         : "a subscriber was not told of a state change";
        }
        if (data != model_.dataSignalled) {
            return data ? "a data update was signalled without a new fix for a subscriber"
                        : "a subscriber was not told of a new fix";
        }
        return {};
    }
    std::string TheBridgeRunsWhileAClientIsConnected()
    {
        // Comparing the totals catches a start or stop too many as well as a missing one, at the
        // step where it happens.
        if (Bridge().starts != model_.starts || Bridge().stops != model_.stops) {
            return "the bridge was started " + std::to_string(Bridge().starts.load()) + " and stopped " +
                   std::to_string(Bridge().stops.load()) + " times, not " + std::to_string(model_.starts) + " and " +
                   std::to_string(model_.stops);
        }
        return {};
    }
    std::string DataFieldsAreThoseOfTheLastSentences()
    {
        PROPVARIANT quality;
        PropVariantInit(&quality);
        sensor_->GetDataValue(SENSOR_DATA_TYPE_FIX_QUALITY, &quality);
        // Before the first accepted GGA the field must be empty; after it, the type has to be
        // right as well as the number.
        const bool qualityRight = model_.fixQuality == INT_MAX ? quality.vt == VT_EMPTY
                                                               : quality.vt == VT_I4 && quality.lVal == model_.fixQuality;
        PROPVARIANT radius;
        PropVariantInit(&radius);
        sensor_->GetDataValue(SENSOR_DATA_TYPE_ERROR_RADIUS_METERS, &radius);
        // Exact comparison works because the radii in the sentences, 12.5 and 20.0, have exact
        // binary values.
        const bool radiusRight = model_.errorRadius == DBL_MAX ? radius.vt == VT_EMPTY
                                                               : radius.vt == VT_R8 && radius.dblVal == model_.errorRadius;
        if (!qualityRight) {
            return "the fix quality is not the last GGA's";
        }
        return radiusRight ? std::string() : "the error radius is not the last fix's";
    }

    uint32_t choice_ = 0;
    Model model_;
    // A member, so it is still alive when the destructor's body releases the sensor that was given
    // its address.
    FakeDevice device_;
    CLocationSensor* sensor_ = nullptr;
    HANDLE dataUpdated_ = nullptr;
    HANDLE stateChanged_ = nullptr;
    size_t handles_ = 0;
    LPWSTR id_ = const_cast<LPWSTR>(kLocationSensorId);
    std::string failure_;
};

struct DrawnStep {
    size_t operation; // its index in Run::Operations()
    uint32_t choice;  // what the operation draws for itself
};

// The standard fixes the numbers mt19937 gives for a seed, but not what its distributions make of
// them. Taking plain remainders therefore gives a seed the same steps with every library.
std::vector<DrawnStep> Draw(uint32_t seed, size_t steps)
{
    std::mt19937 random(seed);
    int total = 0;
    for (const auto& row : Run::Operations()) {
        total += row.weight;
    }
    std::vector<DrawnStep> drawn;
    for (size_t i = 0; i < steps; ++i) {
        int pick = static_cast<int>(random() % static_cast<uint32_t>(total));
        size_t index = 0;
        // Walks through the weights until the pick falls inside one: 7 passes connect (7 - 3 = 4)
        // and disconnect (4 - 3 = 1) and lands on subscribe, as 1 is below 2.
        while (pick >= Run::Operations()[index].weight) {
            pick -= Run::Operations()[index++].weight;
        }
        drawn.push_back({index, static_cast<uint32_t>(random())});
    }
    return drawn;
}

// Replays the steps on a new sensor; the first thing that went wrong, with its step, or empty.
std::string Replay(const std::vector<DrawnStep>& steps)
{
    // A new run resets the scene and builds its own sensor and store, so the result depends on the
    // steps alone. Shorten relies on that.
    Run run;
    if (!run.Failure().empty()) {
        return run.Failure();
    }
    for (size_t i = 0; i < steps.size(); ++i) {
        if (std::string wrong = run.Step(steps[i].operation, steps[i].choice); !wrong.empty()) {
            return "step " + std::to_string(i) + " (" + Run::Operations()[steps[i].operation].name + "): " + wrong;
        }
    }
    std::string wrong = run.Finish();
    return wrong.empty() ? wrong : "at the end: " + wrong;
}

// Drops steps while the replay still fails, pass after pass until none can go (a step kept for one that
// was dropped later may go in the next pass).
std::vector<DrawnStep> Shorten(std::vector<DrawnStep> steps)
{
    for (bool dropped = true; dropped;) {
        dropped = false;
        // Going from the last step to the first keeps the lower indexes valid after a step is
        // erased.
        for (size_t i = steps.size(); i-- > 0;) {
            std::vector<DrawnStep> shorter = steps;
            shorter.erase(shorter.begin() + static_cast<std::ptrdiff_t>(i));
            // Any failure is enough to keep the shorter sequence, even one with another message
            // than the first.
            if (!Replay(shorter).empty()) {
                steps = std::move(shorter);
                dropped = true;
            }
        }
    }
    return steps;
}

std::string Describe(const std::vector<DrawnStep>& steps)
{
    std::ostringstream text;
    for (const DrawnStep& step : steps) {
        // Each line has the form of a step in RegressionRows, with the operation and the sentence
        // named behind it, and can be copied there as it is.
        text << "  {" << step.operation << ", " << step.choice << "}, // " << Run::Operations()[step.operation].name;
        if (Run::Operations()[step.operation].sentence) {
            text << ": " << Lines()[step.choice % Lines().size()].name;
        }
        text << "\n";
    }
    return text.str();
}

constexpr uint32_t kSeeds = kelo::kSanitized ? 200 : 2000;
constexpr size_t kSteps = 200;

TEST(SensorSequence, EverySeedKeepsTheClientsPromises)
{
    // KELO_SENSOR_SEQUENCE_SEEDS runs more seeds by hand.
    const char* more = std::getenv("KELO_SENSOR_SEQUENCE_SEEDS");
    // The variable replaces the usual number of seeds, and a text that is no number counts as 0.
    // Seeds start at 1, so the number given is also the last seed run.
    const uint32_t seeds = more != nullptr ? static_cast<uint32_t>(std::strtoul(more, nullptr, 10)) : kSeeds;
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
        const std::vector<DrawnStep> steps = Draw(seed, kSteps);
        const std::string wrong = Replay(steps);
        if (!wrong.empty()) {
            const std::vector<DrawnStep> shortest = Shorten(steps);
            // The shortened steps are replayed once more for their own message, which may differ
            // from the first. FAIL leaves the test, so only the first failing seed is reported.
            FAIL() << "seed " << seed << ": " << wrong << "\nshortened to " << shortest.size() << " steps ("
                   << Replay(shortest) << "):\n"
                   << Describe(shortest);
        }
    }
}

// Sequences a seed once found, shortened.
TEST(SensorSequence, RegressionRows)
{
    // The pairs are operation and choice. Operation 0 is connect and 7 is NMEA text, whose choice
    // modulo the 15 sentences gives the line: 2021386866 gives 6, the GGA without a fix;
    // 3785334332 gives 2, fix A with the byte beyond ASCII; 316934274 gives 9, the RMC without a
    // fix. The connect comes first because text is delivered only while the bridge runs.
    const struct {
        const char* what;
        std::vector<DrawnStep> steps;
    } rows[] = {
        {"a receiver's no-fix GGA, its placeholder pole refused", {{0, 2782062471}, {7, 2021386866}}},
        {"a receiver's no-fix RMC after a fix", {{0, 2782062471}, {7, 3785334332}, {7, 316934274}}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ("", Replay(row.steps)) << row.what;
    }
}

} // namespace
