// When the position bridge runs besides the first and last client: stopped before sleep, hibernation,
// query-remove, query-stop and surprise removal, started again after a resume while clients are connected.
#include "location_sensor.h"
#include "location_trace.h"

// Stops and restarts the position bridge while clients remain counted. Every operation holds
// sourceLock_ from start to end, so a stop and a resume cannot interleave. sensorLock_ is nested
// inside it only for short reads and writes, and is released before GetState and EnterState, which
// take it themselves.
void CLocationSensor::StopSourceForClients(ULONG idleState, const char* why)
{
    std::lock_guard<std::mutex> source(sourceLock_);
    {
        std::lock_guard<std::mutex> guard(sensorLock_);
        if (clientCount_ == 0) {
            LocationTrace(LocationTraceLevel::Information, "sensor: %s without clients", why);
            return;
        }
        adapterInterfacePath_.clear();
    }
    if (!binding_.Stop()) {
        LocationTrace(LocationTraceLevel::Error, "sensor: bridge stop at %s failed", why);
    }
    // Only READY is replaced, even after a failed stop; a sensor still INITIALIZING keeps that
    // state when StopLocationSource passes NO_DATA.
    if (GetState() == SENSOR_STATE_READY) {
        EnterState(idleState);
    }
}

void CLocationSensor::SuspendLocationSource() { StopSourceForClients(SENSOR_STATE_INITIALIZING, "suspend"); }

void CLocationSensor::StopLocationSource() { StopSourceForClients(SENSOR_STATE_NO_DATA, "stop"); }

void CLocationSensor::ResumeLocationSource()
{
    std::lock_guard<std::mutex> source(sourceLock_);
    if (FAILED(ResolveAdapterPath())) {
        LocationTrace(LocationTraceLevel::Error, "sensor: resume without adapter");
        return;
    }
    std::wstring path;
    {
        std::lock_guard<std::mutex> guard(sensorLock_);
        if (clientCount_ == 0) {
            return;
        }
        // Start works from a copy, so sensorLock_ is free for the callback, whose field writes
        // need it.
        path = adapterInterfacePath_;
    }
    if (!binding_.Start(path, &CLocationSensor::OnNmeaText)) {
        LocationTrace(LocationTraceLevel::Error, "sensor: bridge start at resume failed");
    }
}

void CLocationSensor::StopOutstandingBridge()
{
    std::lock_guard<std::mutex> source(sourceLock_);
    // Ignores the client count: an outstanding start alone decides.
    if (binding_.IsStarted() && !binding_.Stop()) {
        LocationTrace(LocationTraceLevel::Error, "sensor: bridge stop at teardown failed");
    }
}
