# The USB layer both kernel drivers build in. Its sources are compiled inside each driver (they include the
# driver's own chief header, hvusb.h, for the device extension): one source, a build per driver.
set(KELO_USB_LAYER_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KELO_USB_LAYER_SOURCES
  ${KELO_USB_LAYER_DIR}/usbreq.cpp
  ${KELO_USB_LAYER_DIR}/usbsetup.cpp
  ${KELO_USB_LAYER_DIR}/usbstart.cpp
  ${KELO_USB_LAYER_DIR}/cdcnotify.cpp
  ${KELO_USB_LAYER_DIR}/bulkin.cpp
  ${KELO_USB_LAYER_DIR}/bulkout.cpp
  ${KELO_USB_LAYER_DIR}/trafficlog.cpp
  ${KELO_USB_LAYER_DIR}/usbpower.cpp)
