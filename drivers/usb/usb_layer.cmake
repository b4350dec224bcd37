# The USB layer both kernel drivers build in. Its sources include only this folder's headers and the
# platform's, so one list serves both: each driver compiles it into its own library.
set(KELO_USB_LAYER_DIR ${CMAKE_CURRENT_LIST_DIR})
# The system-thread start and stop, which every kernel driver's threads use, and the cancel-safe IRP queue, on
# which code outside the USB device (the control device, the filter) pends its requests too: the filter, which
# builds nothing else of the layer, and the network driver's own code build these lists.
set(KELO_USB_THREAD_SOURCES ${KELO_USB_LAYER_DIR}/usbthread.cpp)
set(KELO_USB_QUEUE_SOURCES ${KELO_USB_LAYER_DIR}/irpqueue.cpp)
# The USB device itself.
set(KELO_USB_DEVICE_SOURCES
  ${KELO_USB_LAYER_DIR}/usbcore.cpp
  ${KELO_USB_LAYER_DIR}/usbdesc.cpp
  ${KELO_USB_LAYER_DIR}/usbpipes.cpp
  ${KELO_USB_LAYER_DIR}/usbconfig.cpp
  ${KELO_USB_LAYER_DIR}/usbsettings.cpp
  ${KELO_USB_LAYER_DIR}/usbsetup.cpp
  ${KELO_USB_LAYER_DIR}/cdcnotify.cpp
  ${KELO_USB_LAYER_DIR}/bulkin.cpp
  ${KELO_USB_LAYER_DIR}/bulkout.cpp
  ${KELO_USB_LAYER_DIR}/trafficlog.cpp
  ${KELO_USB_LAYER_DIR}/usbpower.cpp
  ${KELO_USB_LAYER_DIR}/usbinterrupt.cpp
  ${KELO_USB_LAYER_DIR}/usbpowerirp.cpp
  ${KELO_USB_LAYER_DIR}/usbidle.cpp
  ${KELO_USB_LAYER_DIR}/usbdata.cpp)
set(KELO_USB_LAYER_SOURCES ${KELO_USB_DEVICE_SOURCES} ${KELO_USB_THREAD_SOURCES} ${KELO_USB_QUEUE_SOURCES})
