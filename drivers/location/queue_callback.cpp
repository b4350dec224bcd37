// The default queue: portable-device message requests go to the class extension, every other request is
// refused.
#include "location_driver.h"
#include "location_trace.h"

#include <new>

// Creates the device's default I/O queue and routes its control requests. CreateQueue ties a new
// callback object to the queue, and OnDeviceIoControl then either hands a request to the device
// callback or completes it with an error.
CIoQueueCallback::CIoQueueCallback(CDeviceCallback* deviceCallback)
    : ComObject(&LocationModule()), deviceCallback_(deviceCallback)
{
}

HRESULT CIoQueueCallback::CreateQueue(IWDFDevice* device, CDeviceCallback* deviceCallback)
{
    if (device == nullptr || deviceCallback == nullptr) {
        return E_INVALIDARG;
    }
    CComPtr<CIoQueueCallback> callback;
    // Attach adopts the new object's pointer without adding a reference; the nothrow form turns an
    // allocation failure into the null tested below.
    callback.Attach(new (std::nothrow) CIoQueueCallback(deviceCallback));
    if (!callback) {
        return E_OUTOFMEMORY;
    }
    CComPtr<IWDFIoQueue> queue;
    // The flags make this the default queue, not power managed, and accepting zero-length
    // requests. Parallel dispatch means OnDeviceIoControl can run on several threads at once.
    const HRESULT hr = device->CreateIoQueue(static_cast<IQueueCallbackDeviceIoControl*>(callback.p), TRUE,
                                             WdfIoQueueDispatchParallel, FALSE, TRUE, &queue);
    if (FAILED(hr)) {
        LocationTrace(LocationTraceLevel::Error, "queue: creation 0x%08X", static_cast<unsigned>(hr));
    }
    return hr;
}

void STDMETHODCALLTYPE CIoQueueCallback::OnDeviceIoControl(IWDFIoQueue* pWdfQueue, IWDFIoRequest* pWdfRequest,
                                                           ULONG ControlCode, SIZE_T InputBufferSizeInBytes,
                                                           SIZE_T OutputBufferSizeInBytes)
{
    const bool message = ControlCode == IOCTL_WPD_MESSAGE_READWRITE_ACCESS || ControlCode == IOCTL_WPD_MESSAGE_READ_ACCESS;
    if (message && deviceCallback_) {
        SIZE_T bytesOut = 0;
        deviceCallback_->ProcessIoControl(pWdfQueue, pWdfRequest, ControlCode, InputBufferSizeInBytes,
                                          OutputBufferSizeInBytes, &bytesOut);
        // Nothing here completes a forwarded request; falling through would complete it as
        // unsupported.
        return;
    }
    LocationTrace(LocationTraceLevel::Information, "queue: control code 0x%X not supported", static_cast<unsigned>(ControlCode));
    pWdfRequest->CompleteWithInformation(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), 0);
}
