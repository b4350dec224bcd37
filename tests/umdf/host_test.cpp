// The framework stand-in's own rules: the host's sequences reach the driver's callbacks, and what a driver
// does wrong (a request completed twice, more bytes than the output buffer, a request never completed, a
// library that still holds objects at unload) is recorded by name.
#include "kelo_com_module.h"
#include "kelo_umdf_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kelo::umdf::DriverLibrary;
using kelo::umdf::Host;

namespace {

// What the test driver does with a request, and the callbacks it saw.
struct Script {
    // How often OnDeviceIoControl completes the one request: 0 leaves it open, 2 breaks the rule
    // of a single completion.
    int completions = 1;
    SIZE_T information = 0;
    bool leakAnObject = false;
    // Borrowed pointer to the device object that holds an extra reference; the test that asked for
    // the leak must release it.
    IUnknown* leaked = nullptr;
    std::vector<std::string> calls;
};
// Global because the host creates the driver through the class factory, which leaves a test no way
// to hand over arguments. SetUp resets it for each test.
Script gScript;
// Device and driver objects are constructed against this module, and CanUnloadNow answers from it.
// It is not reset between tests, so an object left alive would affect later ones.
kelo::com::DllModule gModule;

class TestDevice final : public kelo::com::ComObject<IPnpCallbackHardware, IPnpCallback, IQueueCallbackDeviceIoControl> {
public:
    TestDevice() : ComObject(&gModule) {}
    STDMETHODIMP OnPrepareHardware(IWDFDevice* device) override
    {
        gScript.calls.push_back("prepare");
        CComPtr<IWDFIoQueue> queue;
        // The cast picks one interface, since the class reaches IUnknown by several bases. The
        // queue is the default one, parallel, not power managed, and accepts zero-length requests.
        // The local pointer drops its reference on return.
        return device->CreateIoQueue(static_cast<IQueueCallbackDeviceIoControl*>(this), TRUE,
                                     WdfIoQueueDispatchParallel, FALSE, TRUE, &queue);
    }
    STDMETHODIMP OnReleaseHardware(IWDFDevice*) override { return Note("release"); }
    STDMETHODIMP OnD0Entry(IWDFDevice* device, WDF_POWER_DEVICE_STATE from) override
    {
        // The entry reads as previous state, then power action: "d0entry:4:2" is a return from D3
        // after a sleep.
        return Note("d0entry:" + std::to_string(from) + ":" + std::to_string(ActionOf(device)));
    }
    STDMETHODIMP OnD0Exit(IWDFDevice* device, WDF_POWER_DEVICE_STATE to) override
    {
        return Note("d0exit:" + std::to_string(to) + ":" + std::to_string(ActionOf(device)));
    }
    void STDMETHODCALLTYPE OnSurpriseRemoval(IWDFDevice*) override { Note("surprise"); }
    STDMETHODIMP OnQueryRemove(IWDFDevice*) override { return Note("queryremove"); }
    STDMETHODIMP OnQueryStop(IWDFDevice*) override { return Note("querystop"); }
    void STDMETHODCALLTYPE OnDeviceIoControl(IWDFIoQueue*, IWDFIoRequest* request, ULONG, SIZE_T, SIZE_T) override
    {
        for (int i = 0; i < gScript.completions; ++i) {
            request->CompleteWithInformation(S_OK, gScript.information);
        }
    }

private:
    ~TestDevice() override = default;
    static HRESULT Note(const std::string& call)
    {
        gScript.calls.push_back(call);
        return S_OK;
    }
    static int ActionOf(IWDFDevice* device)
    {
        // The power action is on the newer interface; a device without it is logged as -1, which
        // no expected sequence contains.
        CComPtr<IWDFDevice2> device2;
        return SUCCEEDED(device->QueryInterface(IID_IWDFDevice2, reinterpret_cast<void**>(&device2)))
                   ? device2->GetSystemPowerAction()
                   : -1;
    }
};

class TestDriver final : public kelo::com::ComObject<IDriverEntry> {
public:
    TestDriver() : ComObject(&gModule) {}
    STDMETHODIMP OnInitialize(IWDFDriver*) override { return S_OK; }
    STDMETHODIMP OnDeviceAdd(IWDFDriver* driver, IWDFDeviceInitialize* init) override
    {
        CComPtr<TestDevice> device;
        // Attach takes over the reference the new object starts with; a plain assignment would add
        // another and leak the device.
        device.Attach(new TestDevice());
        if (gScript.leakAnObject) {
            // The extra reference keeps the device alive after the host lets go, so the library
            // cannot report itself ready to unload.
            device->AddRef();
            gScript.leaked = static_cast<IPnpCallback*>(device.p);
        }
        CComPtr<IWDFDevice> created;
        return driver->CreateDevice(init, static_cast<IPnpCallback*>(device.p), &created);
    }
    void STDMETHODCALLTYPE OnDeinitialize(IWDFDriver*) override {}

private:
    ~TestDriver() override = default;
};

class TestFactory final : public kelo::com::ComObject<IClassFactory> {
public:
    STDMETHODIMP CreateInstance(IUnknown*, REFIID riid, void** ppv) override
    {
        auto* driver = new TestDriver();
        // After Release the caller's interface holds the only reference. If the query fails,
        // Release destroys the driver instead.
        const HRESULT hr = driver->QueryInterface(riid, ppv);
        driver->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

private:
    ~TestFactory() override = default;
};

constexpr CLSID kTestClass = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
const UMDF_VERSION_DATA kVersion = {1, 9};

HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** ppv)
{
    if (!IsEqualCLSID(clsid, kTestClass)) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    auto* factory = new TestFactory();
    const HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
}

HRESULT CanUnloadNow() { return gModule.DllCanUnloadNow(); }

// The version is passed by pointer, so a caller's own value must outlive the Load that reads it.
DriverLibrary Library(const UMDF_VERSION_DATA* version = &kVersion)
{
    return DriverLibrary{&GetClassObject, &CanUnloadNow, version, kTestClass};
}

class UmdfHostTest : public ::testing::Test {
protected:
    void SetUp() override { gScript = {}; }
    void Start()
    {
        // A failed ASSERT here leaves only this helper; the calling test goes on.
        ASSERT_EQ(S_OK, host_.Load(Library()));
        ASSERT_EQ(S_OK, host_.AddDevice(L"USB\\VID_1234&PID_5678&MI_03\\7&1&0&0003"));
        ASSERT_EQ(S_OK, host_.Start());
    }
    Host host_;
};

TEST_F(UmdfHostTest, SequencesReachTheCallbacksWithTheirStatesAndPowerActions)
{
    Start();
    host_.Sleep(PowerActionSleep);
    host_.Wake(PowerActionSleep);
    host_.Sleep(PowerActionHibernate);
    host_.Wake(PowerActionHibernate);
    host_.QueryRemove();
    host_.SurpriseRemove();
    // The numbers are framework enumeration values: states 4 (D3), 5 (D3 final) and 6 (prepare for
    // hibernation), actions 0 (none), 2 (sleep) and 3 (hibernate). Hibernation leaves towards 6
    // but comes back from 4. Surprise removal still runs the D0 exit and the release, in that
    // order.
    const std::vector<std::string> expected = {
        "prepare",     "d0entry:5:0", "d0exit:4:2", "d0entry:4:2", "d0exit:6:3", "d0entry:4:3",
        "queryremove", "surprise",    "d0exit:5:0", "release"};
    EXPECT_EQ(expected, gScript.calls);
    host_.Unload();
    EXPECT_EQ(std::vector<std::string>{}, host_.Faults());
    EXPECT_EQ(0, host_.LiveObjects());
}

TEST_F(UmdfHostTest, VersionsOtherThanOneUpToNineAreRefused)
{
    // Same major version but a minor above 9. After both refusals the same host must still accept
    // 1.9.
    const UMDF_VERSION_DATA newer = {1, 11};
    const UMDF_VERSION_DATA major = {2, 0};
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), host_.Load(Library(&newer)));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), host_.Load(Library(&major)));
    EXPECT_EQ(S_OK, host_.Load(Library()));
}

struct CompletionCase {
    const char* name;
    int completions;
    SIZE_T information;
    const char* fault;
};

class CompletionRuleTest : public UmdfHostTest, public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(CompletionRuleTest, DriverFaultsAreRecordedByName)
{
    // Set before any request is sent, because the device reads the script when the request
    // arrives.
    gScript.completions = GetParam().completions;
    gScript.information = GetParam().information;
    Start();
    // Shortens the host's wait, so the row that never completes ends after 50 ms.
    host_.SetCompletionBound(std::chrono::milliseconds(50));
    const auto file = host_.OpenFile();
    const uint32_t input = 0;
    // The output buffer is 8 bytes: reporting 8 just fits and 9 is one too many.
    host_.DeviceIoControl(file, 0x222004, &input, sizeof(input), 8);
    host_.CloseFile(file);
    const auto faults = host_.Faults();
    if (GetParam().fault == nullptr) {
        EXPECT_EQ(std::vector<std::string>{}, faults);
    } else {
        // Exactly one fault, so a single mistake must not be recorded under a second name as well.
        ASSERT_EQ(1u, faults.size());
        EXPECT_NE(std::string::npos, faults[0].find(GetParam().fault)) << faults[0];
    }
}

// The row name becomes the end of the test name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Requests, CompletionRuleTest,
                         ::testing::Values(CompletionCase{"Once", 1, 8, nullptr},
                                           CompletionCase{"Twice", 2, 0, "completed twice"},
                                           CompletionCase{"Never", 0, 0, "never completed"},
                                           CompletionCase{"PastTheOutput", 1, 9, "for an output buffer of 8"}),
                         [](const ::testing::TestParamInfo<CompletionCase>& row) { return std::string(row.param.name); });

TEST_F(UmdfHostTest, LibraryHoldingObjectsAtUnloadIsRecorded)
{
    // Must precede Start, since OnDeviceAdd reads the flag while the device is being added.
    gScript.leakAnObject = true;
    Start();
    host_.Unload();
    ASSERT_EQ(1u, host_.Faults().size());
    EXPECT_NE(std::string::npos, host_.Faults()[0].find("still holds objects"));
    // Released only after the fault was checked; otherwise the global module would keep counting
    // this object in the tests that follow.
    gScript.leaked->Release();
}

} // namespace
