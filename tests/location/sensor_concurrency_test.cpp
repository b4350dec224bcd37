// The bridge's worker feeding fixes while framework threads read values, subscribe and copy data fields.
#include "sensor_fixture.h"

#include <atomic>
#include <thread>

namespace {

// The subscribe and unsubscribe calls move the count while fixes arrive, so the feed runs both
// with and without a listener.
TEST_F(SensorTest, BridgeTextRacesFrameworkRequests)
{
    std::atomic<bool> done{false};
    std::thread bridge([&] {
        char body[96];
        for (int i = 0; i < 3000; ++i) {
            // Every seventh sentence leaves its last field empty: i = 7 gives 120007, 4807.000 and
            // 01107.000 with nothing after 545.4.
            std::snprintf(body, sizeof(body), "PHXFI,1200%02d,48%02d.000,N,011%02d.000,E,545.4,%s", i % 60, i % 60,
                          i % 60, i % 7 == 0 ? "" : "12.5");
            Feed(Nmea(body));
        }
        done = true;
    });
    std::thread events([&] {
        CComPtr<IPortableDeviceValues> values;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&values)));
        while (!done.load()) {
            // The one-millisecond limit keeps this loop copying even when no event comes.
            WaitForSingleObject(dataUpdated_, 1);
            values->Clear();
            sensor_->CopyDataValues(values);
            sensor_->GetState();
        }
    });
    auto keys = Keys({SENSOR_DATA_TYPE_LATITUDE_DEGREES, SENSOR_DATA_TYPE_LONGITUDE_DEGREES});
    while (!done.load()) {
        sensor_->OnClientSubscribeToEvents(nullptr, id_);
        CComPtr<IPortableDeviceValues> values;
        EXPECT_EQ(S_OK, sensor_->OnGetDataFields(nullptr, id_, keys, &values));
        sensor_->OnClientUnsubscribeFromEvents(nullptr, id_);
    }
    // Both lambdas hold the locals by reference, so the threads must end before `done` goes out of
    // scope.
    bridge.join();
    events.join();
}

} // namespace
