quorvel_core_sources(
  BatteryMonitor.cpp
  LidMonitor.cpp
  ThermalMonitor.cpp
  IdleWakeAssertionController.cpp
  NotificationController.cpp
)
