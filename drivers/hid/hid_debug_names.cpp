// The name tables of the HID debug output: usage pages with their usage
// names, and the names of input event codes by type.
#include "nolvo/kernel.h"
#include "hid_debug_names.h"

// Turns raw HID and input event numbers into readable text for debug output, through two constant
// lookup structures that share no data. For a usage, the page number is matched in
// hid_usage_name_table, whose entry leads to that page's own list, where the usage id is matched
// in turn. For an input event, the type indexes hid_event_code_names and the code then indexes the
// array found there. The first path compares stored ids, while the second relies on position
// alone, so the two kinds of table have to be edited differently. Everything is constant data, so
// no setup call or locking is needed to read it.
static const struct hid_usage_entry hid_page_0001[] = {
    {0x1, "Pointer"},
    {0x2, "Mouse"},
    {0x4, "Joystick"},
    {0x5, "GamePad"},
    {0x6, "Keyboard"},
    {0x7, "Keypad"},
    {0x8, "MultiAxis"},
    {0x30, "X"},
    {0x31, "Y"},
    {0x32, "Z"},
    {0x33, "Rx"},
    {0x34, "Ry"},
    {0x35, "Rz"},
    {0x36, "Slider"},
    {0x37, "Dial"},
    {0x38, "Wheel"},
    {0x39, "HatSwitch"},
    {0x3a, "CountedBuffer"},
    {0x3b, "ByteCount"},
    {0x3c, "MotionWakeup"},
    {0x3d, "Start"},
    {0x3e, "Select"},
    {0x40, "Vx"},
    {0x41, "Vy"},
    {0x42, "Vz"},
    {0x43, "Vbrx"},
    {0x44, "Vbry"},
    {0x45, "Vbrz"},
    {0x46, "Vno"},
    {0x80, "SystemControl"},
    {0x81, "SystemPowerDown"},
    {0x82, "SystemSleep"},
    {0x83, "SystemWakeUp"},
    {0x84, "SystemContextMenu"},
    {0x85, "SystemMainMenu"},
    {0x86, "SystemAppMenu"},
    {0x87, "SystemMenuHelp"},
    {0x88, "SystemMenuExit"},
    {0x89, "SystemMenuSelect"},
    {0x8a, "SystemMenuRight"},
    {0x8b, "SystemMenuLeft"},
    {0x8c, "SystemMenuUp"},
    {0x8d, "SystemMenuDown"},
    {0x90, "D-PadUp"},
    {0x91, "D-PadDown"},
    {0x92, "D-PadRight"},
    {0x93, "D-PadLeft"},
};
// Ids 0xb0 to 0xbf are all present, yet the first one sits at index 0, so the id is still no
// index: "Throttle" is id 0xbb at index 11. Ids below 0xb0 on this page have no name. A new entry
// needs no other edit, because the page table takes its length from ARRAY_SIZE.
static const struct hid_usage_entry hid_page_0002[] = {
    {0xb0, "Aileron"},
    {0xb1, "AileronTrim"},
    {0xb2, "Anti-Torque"},
    {0xb3, "Autopilot"},
    {0xb4, "Chaff"},
    {0xb5, "Collective"},
    {0xb6, "DiveBrake"},
    {0xb7, "ElectronicCountermeasures"},
    {0xb8, "Elevator"},
    {0xb9, "ElevatorTrim"},
    {0xba, "Rudder"},
    {0xbb, "Throttle"},
    {0xbc, "FlightCommunications"},
    {0xbd, "FlareRelease"},
    {0xbe, "LandingGear"},
    {0xbf, "ToeBrake"},
};
// These ids mean something only together with page 0x0006. Id 0x20 is "BatteryStrength" here, but
// "Stylus" on page 0x000d, "Normal" on 0x000f, "Electrical" on 0x0020 and "Outlet" on 0x0084. That
// is why each page has its own list and why a lookup has to settle the page before it compares the
// id.
static const struct hid_usage_entry hid_page_0006[] = {
    {0x20, "BatteryStrength"},
    {0x21, "WirelessChannel"},
    {0x22, "WirelessID"},
    {0x23, "DiscoverWirelessControl"},
    {0x24, "SecurityCodeCharacterEntered"},
    {0x25, "SecurityCodeCharactedErased"},
    {0x26, "SecurityCodeCleared"},
};
// The first five names also appear in hid_codes_17, but one number lower there: "NumLock" is usage
// 0x1 in this list and event code 0 in that one, and "Kana" is 0x5 against 4. The two numberings
// must not be mixed, since using a usage id as an event code would turn "NumLock" into "CapsLock".
static const struct hid_usage_entry hid_page_0008[] = {
    {0x1, "NumLock"},
    {0x2, "CapsLock"},
    {0x3, "ScrollLock"},
    {0x4, "Compose"},
    {0x5, "Kana"},
    {0x4b, "GenericIndicator"},
};
// Just one usage of this page has a name, so any other id on it finds the page name "Consumer" and
// nothing more. The id 0x238 is the one in these lists that does not fit in eight bits, so the id
// field has to stay wider than a byte; cut to its low byte it would be 0x38. An array of one
// element is still an array, so ARRAY_SIZE gives 1 and the page entry needs no special case.
static const struct hid_usage_entry hid_page_000c[] = {
    {0x238, "HorizontalWheel"},
};
// Wide gaps separate the groups of ids, for example from 0x5 to 0xe and from 0x35 to 0x39, and an
// id inside a gap has no name. Similar names are separate usages and must keep their own numbers:
// "Touch" is 0x33 while "TipSwitch" is 0x42, and "BarrelSwitch" is 0x44 while
// "SecondaryBarrelSwitch" is 0x5a.
static const struct hid_usage_entry hid_page_000d[] = {
    {0x1, "Digitizer"},
    {0x2, "Pen"},
    {0x3, "LightPen"},
    {0x4, "TouchScreen"},
    {0x5, "TouchPad"},
    {0xe, "DeviceConfiguration"},
    {0x20, "Stylus"},
    {0x21, "Puck"},
    {0x22, "Finger"},
    {0x23, "DeviceSettings"},
    {0x30, "TipPressure"},
    {0x31, "BarrelPressure"},
    {0x32, "InRange"},
    {0x33, "Touch"},
    {0x34, "UnTouch"},
    {0x35, "Tap"},
    {0x39, "TabletFunctionKey"},
    {0x3a, "ProgramChangeKey"},
    {0x3c, "Invert"},
    {0x42, "TipSwitch"},
    {0x43, "SecondaryTipSwitch"},
    {0x44, "BarrelSwitch"},
    {0x45, "Eraser"},
    {0x46, "TabletPick"},
    {0x47, "Confidence"},
    {0x48, "Width"},
    {0x49, "Height"},
    {0x51, "ContactID"},
    {0x52, "InputMode"},
    {0x53, "DeviceIndex"},
    {0x54, "ContactCount"},
    {0x55, "ContactMaximumNumber"},
    {0x59, "ButtonType"},
    {0x5a, "SecondaryBarrelSwitch"},
    {0x5b, "TransducerSerialNumber"},
};
// This is the one usage list with an entry for id 0, so usage 0 of page 0x000f yields "Undefined"
// as a real match. A reader therefore can't treat id 0 as meaning that no name exists. Prefixes
// tie the values of a choice to the usage that selects among them: the ET_ names from 0x26 to 0x43
// belong with "Effect_Type" at 0x25, and the DC_ names from 0x97 to 0x9c with "PID_Device_Control"
// at 0x96. Numbers such as 0x8a and 0x93 are left out and find nothing.
static const struct hid_usage_entry hid_page_000f[] = {
    {0x0, "Undefined"},
    {0x1, "Physical_Interface_Device"},
    {0x20, "Normal"},
    {0x21, "Set_Effect_Report"},
    {0x22, "Effect_Block_Index"},
    {0x23, "Parameter_Block_Offset"},
    {0x24, "ROM_Flag"},
    {0x25, "Effect_Type"},
    {0x26, "ET_Constant_Force"},
    {0x27, "ET_Ramp"},
    {0x28, "ET_Custom_Force_Data"},
    {0x30, "ET_Square"},
    {0x31, "ET_Sine"},
    {0x32, "ET_Triangle"},
    {0x33, "ET_Sawtooth_Up"},
    {0x34, "ET_Sawtooth_Down"},
    {0x40, "ET_Spring"},
    {0x41, "ET_Damper"},
    {0x42, "ET_Inertia"},
    {0x43, "ET_Friction"},
    {0x50, "Duration"},
    {0x51, "Sample_Period"},
    {0x52, "Gain"},
    {0x53, "Trigger_Button"},
    {0x54, "Trigger_Repeat_Interval"},
    {0x55, "Axes_Enable"},
    {0x56, "Direction_Enable"},
    {0x57, "Direction"},
    {0x58, "Type_Specific_Block_Offset"},
    {0x59, "Block_Type"},
    {0x5a, "Set_Envelope_Report"},
    {0x5b, "Attack_Level"},
    {0x5c, "Attack_Time"},
    {0x5d, "Fade_Level"},
    {0x5e, "Fade_Time"},
    {0x5f, "Set_Condition_Report"},
    {0x60, "CP_Offset"},
    {0x61, "Positive_Coefficient"},
    {0x62, "Negative_Coefficient"},
    {0x63, "Positive_Saturation"},
    {0x64, "Negative_Saturation"},
    {0x65, "Dead_Band"},
    {0x66, "Download_Force_Sample"},
    {0x67, "Isoch_Custom_Force_Enable"},
    {0x68, "Custom_Force_Data_Report"},
    {0x69, "Custom_Force_Data"},
    {0x6a, "Custom_Force_Vendor_Defined_Data"},
    {0x6b, "Set_Custom_Force_Report"},
    {0x6c, "Custom_Force_Data_Offset"},
    {0x6d, "Sample_Count"},
    {0x6e, "Set_Periodic_Report"},
    {0x6f, "Offset"},
    {0x70, "Magnitude"},
    {0x71, "Phase"},
    {0x72, "Period"},
    {0x73, "Set_Constant_Force_Report"},
    {0x74, "Set_Ramp_Force_Report"},
    {0x75, "Ramp_Start"},
    {0x76, "Ramp_End"},
    {0x77, "Effect_Operation_Report"},
    {0x78, "Effect_Operation"},
    {0x79, "Op_Effect_Start"},
    {0x7a, "Op_Effect_Start_Solo"},
    {0x7b, "Op_Effect_Stop"},
    {0x7c, "Loop_Count"},
    {0x7d, "Device_Gain_Report"},
    {0x7e, "Device_Gain"},
    {0x7f, "PID_Pool_Report"},
    {0x80, "RAM_Pool_Size"},
    {0x81, "ROM_Pool_Size"},
    {0x82, "ROM_Effect_Block_Count"},
    {0x83, "Simultaneous_Effects_Max"},
    {0x84, "Pool_Alignment"},
    {0x85, "PID_Pool_Move_Report"},
    {0x86, "Move_Source"},
    {0x87, "Move_Destination"},
    {0x88, "Move_Length"},
    {0x89, "PID_Block_Load_Report"},
    {0x8b, "Block_Load_Status"},
    {0x8c, "Block_Load_Success"},
    {0x8d, "Block_Load_Full"},
    {0x8e, "Block_Load_Error"},
    {0x8f, "Block_Handle"},
    {0x90, "PID_Block_Free_Report"},
    {0x91, "Type_Specific_Block_Handle"},
    {0x92, "PID_State_Report"},
    {0x94, "Effect_Playing"},
    {0x95, "PID_Device_Control_Report"},
    {0x96, "PID_Device_Control"},
    {0x97, "DC_Enable_Actuators"},
    {0x98, "DC_Disable_Actuators"},
    {0x99, "DC_Stop_All_Effects"},
    {0x9a, "DC_Device_Reset"},
    {0x9b, "DC_Device_Pause"},
    {0x9c, "DC_Device_Continue"},
    {0x9f, "Device_Paused"},
    {0xa0, "Actuators_Enabled"},
    {0xa4, "Safety_Switch"},
    {0xa5, "Actuator_Override_Switch"},
    {0xa6, "Actuator_Power"},
    {0xa7, "Start_Delay"},
    {0xa8, "Parameter_Block_Size"},
    {0xa9, "Device_Managed_Pool"},
    {0xaa, "Shared_Parameter_Blocks"},
    {0xab, "Create_New_Effect_Report"},
    {0xac, "RAM_Pool_Available"},
};
// From 0x10 on, the upper hex digit of an id tells its group, and the entry ending in 0 names the
// group itself. Id 0x70 is "Motion", and 0x73 in the same group is "MotionAccelerometer3D". Each
// member repeats the group name because a lookup returns a single string with no link back to the
// group, so "Accelerometer3D" alone would lose that context. A new member should keep both the
// number range and the prefix of its group.
static const struct hid_usage_entry hid_page_0020[] = {
    {0x1, "Sensor"},
    {0x10, "Biometric"},
    {0x11, "BiometricHumanPresence"},
    {0x12, "BiometricHumanProximity"},
    {0x13, "BiometricHumanTouch"},
    {0x20, "Electrical"},
    {0x21, "ElectricalCapacitance"},
    {0x22, "ElectricalCurrent"},
    {0x23, "ElectricalPower"},
    {0x24, "ElectricalInductance"},
    {0x25, "ElectricalResistance"},
    {0x26, "ElectricalVoltage"},
    {0x27, "ElectricalPoteniometer"},
    {0x28, "ElectricalFrequency"},
    {0x29, "ElectricalPeriod"},
    {0x30, "Environmental"},
    {0x31, "EnvironmentalAtmosphericPressure"},
    {0x32, "EnvironmentalHumidity"},
    {0x33, "EnvironmentalTemperature"},
    {0x34, "EnvironmentalWindDirection"},
    {0x35, "EnvironmentalWindSpeed"},
    {0x40, "Light"},
    {0x41, "LightAmbientLight"},
    {0x42, "LightConsumerInfrared"},
    {0x50, "Location"},
    {0x51, "LocationBroadcast"},
    {0x52, "LocationDeadReckoning"},
    {0x53, "LocationGPS"},
    {0x54, "LocationLookup"},
    {0x55, "LocationOther"},
    {0x56, "LocationStatic"},
    {0x57, "LocationTriangulation"},
    {0x60, "Mechanical"},
    {0x61, "MechanicalBooleanSwitch"},
    {0x62, "MechanicalBooleanSwitchArray"},
    {0x63, "MechanicalMultivalueSwitch"},
    {0x64, "MechanicalForce"},
    {0x65, "MechanicalPressure"},
    {0x66, "MechanicalStrain"},
    {0x67, "MechanicalWeight"},
    {0x68, "MechanicalHapticVibrator"},
    {0x69, "MechanicalHallEffectSwitch"},
    {0x70, "Motion"},
    {0x71, "MotionAccelerometer1D"},
    {0x72, "MotionAccelerometer2D"},
    {0x73, "MotionAccelerometer3D"},
    {0x74, "MotionGyrometer1D"},
    {0x75, "MotionGyrometer2D"},
    {0x76, "MotionGyrometer3D"},
    {0x77, "MotionMotionDetector"},
    {0x78, "MotionSpeedometer"},
    {0x79, "MotionAccelerometer"},
    {0x7a, "MotionGyrometer"},
    {0x80, "Orientation"},
    {0x81, "OrientationCompass1D"},
    {0x82, "OrientationCompass2D"},
    {0x83, "OrientationCompass3D"},
    {0x84, "OrientationInclinometer1D"},
    {0x85, "OrientationInclinometer2D"},
    {0x86, "OrientationInclinometer3D"},
    {0x87, "OrientationDistance1D"},
    {0x88, "OrientationDistance2D"},
    {0x89, "OrientationDistance3D"},
    {0x8a, "OrientationDeviceOrientation"},
    {0x8b, "OrientationCompass"},
    {0x8c, "OrientationInclinometer"},
    {0x8d, "OrientationDistance"},
    {0x90, "Scanner"},
    {0x91, "ScannerBarcode"},
    {0x91, "ScannerRFID"},
    {0x91, "ScannerNFC"},
    {0xa0, "Time"},
    {0xa1, "TimeAlarmTimer"},
    {0xa2, "TimeRealTimeClock"},
    {0xe0, "Other"},
    {0xe1, "OtherCustom"},
    {0xe2, "OtherGeneric"},
    {0xe3, "OtherGenericEnumerator"},
};
// Many ids come in pairs, an even one for a thing and the next odd one for its identifier: 0x12 is
// "Battery" and 0x13 is "BatteryID". The pattern runs from 0x10 to 0x21 and again at 0x24 and
// 0x25, but "Gang" at 0x22 has no partner, so names can't be worked out by arithmetic. Measured
// and configured values lie 0x10 apart where both exist, as with "Voltage" at 0x30 and
// "ConfigVoltage" at 0x40.
static const struct hid_usage_entry hid_page_0084[] = {
    {0x2, "PresentStatus"},
    {0x3, "ChangeStatus"},
    {0x4, "UPS"},
    {0x5, "PowerSupply"},
    {0x10, "BatterySystem"},
    {0x11, "BatterySystemID"},
    {0x12, "Battery"},
    {0x13, "BatteryID"},
    {0x14, "Charger"},
    {0x15, "ChargerID"},
    {0x16, "PowerConverter"},
    {0x17, "PowerConverterID"},
    {0x18, "OutletSystem"},
    {0x19, "OutletSystemID"},
    {0x1a, "Input"},
    {0x1b, "InputID"},
    {0x1c, "Output"},
    {0x1d, "OutputID"},
    {0x1e, "Flow"},
    {0x1f, "FlowID"},
    {0x20, "Outlet"},
    {0x21, "OutletID"},
    {0x22, "Gang"},
    {0x24, "PowerSummary"},
    {0x25, "PowerSummaryID"},
    {0x30, "Voltage"},
    {0x31, "Current"},
    {0x32, "Frequency"},
    {0x33, "ApparentPower"},
    {0x35, "PercentLoad"},
    {0x40, "ConfigVoltage"},
    {0x41, "ConfigCurrent"},
    {0x43, "ConfigApparentPower"},
    {0x53, "LowVoltageTransfer"},
    {0x54, "HighVoltageTransfer"},
    {0x56, "DelayBeforeStartup"},
    {0x57, "DelayBeforeShutdown"},
    {0x58, "Test"},
    {0x5a, "AudibleAlarmControl"},
    {0x60, "Present"},
    {0x61, "Good"},
    {0x62, "InternalFailure"},
    {0x65, "Overload"},
    {0x66, "OverCharged"},
    {0x67, "OverTemperature"},
    {0x68, "ShutdownRequested"},
    {0x69, "ShutdownImminent"},
    {0x6b, "SwitchOn/Off"},
    {0x6c, "Switchable"},
    {0x6d, "Used"},
    {0x6e, "Boost"},
    {0x73, "CommunicationLost"},
    {0xfd, "iManufacturer"},
    {0xfe, "iProduct"},
    {0xff, "iSerialNumber"},
};
// Battery usages are split between this page and 0x0084, and the two reuse the same numbers for
// different things. Id 0x66 is "RemainingCapacity" here but "OverCharged" there, and 0x68 is
// "RunTimeToEmpty" here but "ShutdownRequested" there. An entry put in the wrong one of the two
// lists would still compile and would give a believable but false name.
static const struct hid_usage_entry hid_page_0085[] = {
    {0x1, "SMBBatteryMode"},
    {0x2, "SMBBatteryStatus"},
    {0x3, "SMBAlarmWarning"},
    {0x4, "SMBChargerMode"},
    {0x5, "SMBChargerStatus"},
    {0x6, "SMBChargerSpecInfo"},
    {0x7, "SMBSelectorState"},
    {0x8, "SMBSelectorPresets"},
    {0x9, "SMBSelectorInfo"},
    {0x29, "RemainingCapacityLimit"},
    {0x2c, "CapacityMode"},
    {0x42, "BelowRemainingCapacityLimit"},
    {0x44, "Charging"},
    {0x45, "Discharging"},
    {0x4b, "NeedReplacement"},
    {0x66, "RemainingCapacity"},
    {0x68, "RunTimeToEmpty"},
    {0x6a, "AverageTimeToFull"},
    {0x83, "DesignCapacity"},
    {0x85, "ManufacturerDate"},
    {0x89, "iDeviceChemistry"},
    {0x8b, "Rechargeable"},
    {0x8f, "iOEMInformation"},
    {0x8d, "CapacityGranularity1"},
    {0xd0, "ACPresent"},
};
// Position is not the page number: page 0x0006 sits at index 3, so a reader has to compare the
// page field over hid_usage_page_count entries. Pages such as 0x0007 and 0x0009 have a name but a
// null list with count 0; a loop bounded by count never touches that pointer, and the page name
// can still be shown. The value 0xffff stands for itself and is no wildcard, so page 0xff00
// matches nothing. The lists must be defined above this point, because ARRAY_SIZE needs their full
// types.
const struct hid_usage_page hid_usage_name_table[] = {
    {0x0000, "Undefined", nullptr, 0},
    {0x0001, "GenericDesktop", hid_page_0001, ARRAY_SIZE(hid_page_0001)},
    {0x0002, "Simulation", hid_page_0002, ARRAY_SIZE(hid_page_0002)},
    {0x0006, "GenericDeviceControls", hid_page_0006, ARRAY_SIZE(hid_page_0006)},
    {0x0007, "Keyboard", nullptr, 0},
    {0x0008, "LED", hid_page_0008, ARRAY_SIZE(hid_page_0008)},
    {0x0009, "Button", nullptr, 0},
    {0x000a, "Ordinal", nullptr, 0},
    {0x000c, "Consumer", hid_page_000c, ARRAY_SIZE(hid_page_000c)},
    {0x000d, "Digitizers", hid_page_000d, ARRAY_SIZE(hid_page_000d)},
    {0x000f, "PhysicalInterfaceDevice", hid_page_000f, ARRAY_SIZE(hid_page_000f)},
    {0x0020, "Sensor", hid_page_0020, ARRAY_SIZE(hid_page_0020)},
    {0x0084, "Power Device", hid_page_0084, ARRAY_SIZE(hid_page_0084)},
    {0x0085, "Battery System", hid_page_0085, ARRAY_SIZE(hid_page_0085)},
    {0xffff, "Vendor-specific-FF", nullptr, 0},
};
// The header declares the table without a bound, so code that includes it can't apply ARRAY_SIZE
// to the table and needs this exported count. A const at namespace scope is private to its file in
// C++ unless it was declared extern before; the included header does that for this count and for
// both public tables, and without it other files would fail to link.
const unsigned int hid_usage_page_count = ARRAY_SIZE(hid_usage_name_table);
// Adding or dropping a page stops the build until the number 15 is changed too, which makes such a
// change deliberate. Only the number of pages is checked: swapping two rows, or editing the usage
// list of a page, passes unnoticed.
static_assert(ARRAY_SIZE(hid_usage_name_table) == 15, "usage pages");
// Arrays named hid_codes_ are indexed directly by event code, and the number in the name is the
// event type whose slot they fill in hid_event_code_names. This one has no spare slots: codes 0 to
// 2 have names, and code 3 already lies outside the array. Here the count check alone protects a
// reader, as there is no null entry to stop at.
static const char *const hid_codes_0[3] = {
    "Report",  // 0
    "Config",  // 1
    "MT Report",  // 2
};
// The index is the code, so each nullptr holds a place: dropping the one at 84 would move
// "Zenkaku/Hankaku" from 85 to 84 and shift every later name with it. The compiler would not
// object, so the trailing numbers are the means of checking an edit. A new name replaces the
// nullptr at its code. The list stops at 613, and C++ fills the other 154 of the 768 slots with
// null, so a code within range can still lack a name. Digit labels are not their codes: code 2
// gives "1" and code 11 gives "0".
static const char *const hid_codes_1[768] = {
    "Reserved",  // 0
    "Esc",  // 1
    "1",  // 2
    "2",  // 3
    "3",  // 4
    "4",  // 5
    "5",  // 6
    "6",  // 7
    "7",  // 8
    "8",  // 9
    "9",  // 10
    "0",  // 11
    "Minus",  // 12
    "Equal",  // 13
    "Backspace",  // 14
    "Tab",  // 15
    "Q",  // 16
    "W",  // 17
    "E",  // 18
    "R",  // 19
    "T",  // 20
    "Y",  // 21
    "U",  // 22
    "I",  // 23
    "O",  // 24
    "P",  // 25
    "LeftBrace",  // 26
    "RightBrace",  // 27
    "Enter",  // 28
    "LeftControl",  // 29
    "A",  // 30
    "S",  // 31
    "D",  // 32
    "F",  // 33
    "G",  // 34
    "H",  // 35
    "J",  // 36
    "K",  // 37
    "L",  // 38
    "Semicolon",  // 39
    "Apostrophe",  // 40
    "Grave",  // 41
    "LeftShift",  // 42
    "BackSlash",  // 43
    "Z",  // 44
    "X",  // 45
    "C",  // 46
    "V",  // 47
    "B",  // 48
    "N",  // 49
    "M",  // 50
    "Comma",  // 51
    "Dot",  // 52
    "Slash",  // 53
    "RightShift",  // 54
    "KPAsterisk",  // 55
    "LeftAlt",  // 56
    "Space",  // 57
    "CapsLock",  // 58
    "F1",  // 59
    "F2",  // 60
    "F3",  // 61
    "F4",  // 62
    "F5",  // 63
    "F6",  // 64
    "F7",  // 65
    "F8",  // 66
    "F9",  // 67
    "F10",  // 68
    "NumLock",  // 69
    "ScrollLock",  // 70
    "KP7",  // 71
    "KP8",  // 72
    "KP9",  // 73
    "KPMinus",  // 74
    "KP4",  // 75
    "KP5",  // 76
    "KP6",  // 77
    "KPPlus",  // 78
    "KP1",  // 79
    "KP2",  // 80
    "KP3",  // 81
    "KP0",  // 82
    "KPDot",  // 83
    nullptr,  // 84
    "Zenkaku/Hankaku",  // 85
    "102nd",  // 86
    "F11",  // 87
    "F12",  // 88
    "RO",  // 89
    "Katakana",  // 90
    "HIRAGANA",  // 91
    "Henkan",  // 92
    "Katakana/Hiragana",  // 93
    "Muhenkan",  // 94
    "KPJpComma",  // 95
    "KPEnter",  // 96
    "RightCtrl",  // 97
    "KPSlash",  // 98
    "SysRq",  // 99
    "RightAlt",  // 100
    "LineFeed",  // 101
    "Home",  // 102
    "Up",  // 103
    "PageUp",  // 104
    "Left",  // 105
    "Right",  // 106
    "End",  // 107
    "Down",  // 108
    "PageDown",  // 109
    "Insert",  // 110
    "Delete",  // 111
    "Macro",  // 112
    "Mute",  // 113
    "VolumeDown",  // 114
    "VolumeUp",  // 115
    "Power",  // 116
    "KPEqual",  // 117
    "KPPlusMinus",  // 118
    "Pause",  // 119
    nullptr,  // 120
    "KPComma",  // 121
    "Hangeul",  // 122
    "Hanja",  // 123
    "Yen",  // 124
    "LeftMeta",  // 125
    "RightMeta",  // 126
    "Compose",  // 127
    "Stop",  // 128
    "Again",  // 129
    "Props",  // 130
    "Undo",  // 131
    "Front",  // 132
    "Copy",  // 133
    "Open",  // 134
    "Paste",  // 135
    "Find",  // 136
    "Cut",  // 137
    "Help",  // 138
    "Menu",  // 139
    "Calc",  // 140
    "Setup",  // 141
    "Sleep",  // 142
    "WakeUp",  // 143
    "File",  // 144
    "SendFile",  // 145
    "DeleteFile",  // 146
    "X-fer",  // 147
    "Prog1",  // 148
    "Prog2",  // 149
    "WWW",  // 150
    "MSDOS",  // 151
    "Coffee",  // 152
    "RotateDisplay",  // 153
    "CycleWindows",  // 154
    "Mail",  // 155
    "Bookmarks",  // 156
    "Computer",  // 157
    "Back",  // 158
    "Forward",  // 159
    "CloseCD",  // 160
    "EjectCD",  // 161
    "EjectCloseCD",  // 162
    "NextSong",  // 163
    "PlayPause",  // 164
    "PreviousSong",  // 165
    "StopCD",  // 166
    "Record",  // 167
    "Rewind",  // 168
    "Phone",  // 169
    "ISOKey",  // 170
    "Config",  // 171
    "HomePage",  // 172
    "Refresh",  // 173
    "Exit",  // 174
    "Move",  // 175
    "Edit",  // 176
    "ScrollUp",  // 177
    "ScrollDown",  // 178
    "KPLeftParenthesis",  // 179
    "KPRightParenthesis",  // 180
    "New",  // 181
    "Redo",  // 182
    "F13",  // 183
    "F14",  // 184
    "F15",  // 185
    "F16",  // 186
    "F17",  // 187
    "F18",  // 188
    "F19",  // 189
    "F20",  // 190
    "F21",  // 191
    "F22",  // 192
    "F23",  // 193
    "F24",  // 194
    nullptr,  // 195
    nullptr,  // 196
    nullptr,  // 197
    nullptr,  // 198
    nullptr,  // 199
    "PlayCD",  // 200
    "PauseCD",  // 201
    "Prog3",  // 202
    "Prog4",  // 203
    "AllApplications",  // 204
    "Suspend",  // 205
    "Close",  // 206
    "Play",  // 207
    "FastForward",  // 208
    "BassBoost",  // 209
    "Print",  // 210
    "HP",  // 211
    "Camera",  // 212
    "Sound",  // 213
    "Question",  // 214
    "Email",  // 215
    "Chat",  // 216
    "Search",  // 217
    "Connect",  // 218
    "Finance",  // 219
    "Sport",  // 220
    "Shop",  // 221
    "AlternateErase",  // 222
    "Cancel",  // 223
    "BrightnessDown",  // 224
    "BrightnessUp",  // 225
    "Media",  // 226
    "SwitchVideoMode",  // 227
    "KbdIlluminationToggle",  // 228
    "KbdIlluminationDown",  // 229
    "KbdIlluminationUp",  // 230
    "Send",  // 231
    "Reply",  // 232
    "ForwardMail",  // 233
    "Save",  // 234
    "Documents",  // 235
    nullptr,  // 236
    nullptr,  // 237
    nullptr,  // 238
    nullptr,  // 239
    "Unknown",  // 240
    nullptr,  // 241
    nullptr,  // 242
    nullptr,  // 243
    "BrightnessAuto",  // 244
    nullptr,  // 245
    nullptr,  // 246
    nullptr,  // 247
    nullptr,  // 248
    nullptr,  // 249
    nullptr,  // 250
    nullptr,  // 251
    nullptr,  // 252
    nullptr,  // 253
    nullptr,  // 254
    nullptr,  // 255
    "Btn0",  // 256
    "Btn1",  // 257
    "Btn2",  // 258
    "Btn3",  // 259
    "Btn4",  // 260
    "Btn5",  // 261
    "Btn6",  // 262
    "Btn7",  // 263
    "Btn8",  // 264
    "Btn9",  // 265
    nullptr,  // 266
    nullptr,  // 267
    nullptr,  // 268
    nullptr,  // 269
    nullptr,  // 270
    nullptr,  // 271
    "LeftBtn",  // 272
    "RightBtn",  // 273
    "MiddleBtn",  // 274
    "SideBtn",  // 275
    "ExtraBtn",  // 276
    "ForwardBtn",  // 277
    "BackBtn",  // 278
    "TaskBtn",  // 279
    nullptr,  // 280
    nullptr,  // 281
    nullptr,  // 282
    nullptr,  // 283
    nullptr,  // 284
    nullptr,  // 285
    nullptr,  // 286
    nullptr,  // 287
    "Trigger",  // 288
    "ThumbBtn",  // 289
    "ThumbBtn2",  // 290
    "TopBtn",  // 291
    "TopBtn2",  // 292
    "PinkieBtn",  // 293
    "BaseBtn",  // 294
    "BaseBtn2",  // 295
    "BaseBtn3",  // 296
    "BaseBtn4",  // 297
    "BaseBtn5",  // 298
    "BaseBtn6",  // 299
    nullptr,  // 300
    nullptr,  // 301
    nullptr,  // 302
    "BtnDead",  // 303
    "BtnA",  // 304
    "BtnB",  // 305
    "BtnC",  // 306
    "BtnX",  // 307
    "BtnY",  // 308
    "BtnZ",  // 309
    "BtnTL",  // 310
    "BtnTR",  // 311
    "BtnTL2",  // 312
    "BtnTR2",  // 313
    "BtnSelect",  // 314
    "BtnStart",  // 315
    "BtnMode",  // 316
    "BtnThumbL",  // 317
    "BtnThumbR",  // 318
    nullptr,  // 319
    "ToolPen",  // 320
    "ToolRubber",  // 321
    "ToolBrush",  // 322
    "ToolPencil",  // 323
    "ToolAirbrush",  // 324
    "ToolFinger",  // 325
    "ToolMouse",  // 326
    "ToolLens",  // 327
    nullptr,  // 328
    nullptr,  // 329
    "Touch",  // 330
    "Stylus",  // 331
    "Stylus2",  // 332
    "ToolDoubleTap",  // 333
    "ToolTripleTap",  // 334
    "ToolQuadrupleTap",  // 335
    "WheelBtn",  // 336
    "Gear up",  // 337
    nullptr,  // 338
    nullptr,  // 339
    nullptr,  // 340
    nullptr,  // 341
    nullptr,  // 342
    nullptr,  // 343
    nullptr,  // 344
    nullptr,  // 345
    nullptr,  // 346
    nullptr,  // 347
    nullptr,  // 348
    nullptr,  // 349
    nullptr,  // 350
    nullptr,  // 351
    "Ok",  // 352
    "Select",  // 353
    "Goto",  // 354
    "Clear",  // 355
    "Power2",  // 356
    "Option",  // 357
    "Info",  // 358
    "Time",  // 359
    "Vendor",  // 360
    "Archive",  // 361
    "Program",  // 362
    "Channel",  // 363
    "Favorites",  // 364
    "EPG",  // 365
    "PVR",  // 366
    "MHP",  // 367
    "Language",  // 368
    "Title",  // 369
    "Subtitle",  // 370
    "Angle",  // 371
    "Zoom",  // 372
    "Mode",  // 373
    "Keyboard",  // 374
    "Screen",  // 375
    "PC",  // 376
    "TV",  // 377
    "TV2",  // 378
    "VCR",  // 379
    "VCR2",  // 380
    "Sat",  // 381
    "Sat2",  // 382
    "CD",  // 383
    "Tape",  // 384
    "Radio",  // 385
    "Tuner",  // 386
    "Player",  // 387
    "Text",  // 388
    "DVD",  // 389
    "Aux",  // 390
    "MP3",  // 391
    "Audio",  // 392
    "Video",  // 393
    "Directory",  // 394
    "List",  // 395
    "Memo",  // 396
    "Calendar",  // 397
    "Red",  // 398
    "Green",  // 399
    "Yellow",  // 400
    "Blue",  // 401
    "ChannelUp",  // 402
    "ChannelDown",  // 403
    "First",  // 404
    "Last",  // 405
    "AB",  // 406
    "Next",  // 407
    "Restart",  // 408
    "Slow",  // 409
    "Shuffle",  // 410
    "Break",  // 411
    "Previous",  // 412
    "Digits",  // 413
    "TEEN",  // 414
    "TWEN",  // 415
    nullptr,  // 416
    nullptr,  // 417
    nullptr,  // 418
    nullptr,  // 419
    nullptr,  // 420
    nullptr,  // 421
    nullptr,  // 422
    nullptr,  // 423
    nullptr,  // 424
    nullptr,  // 425
    nullptr,  // 426
    nullptr,  // 427
    nullptr,  // 428
    nullptr,  // 429
    nullptr,  // 430
    nullptr,  // 431
    "SpellCheck",  // 432
    "Logoff",  // 433
    nullptr,  // 434
    nullptr,  // 435
    nullptr,  // 436
    nullptr,  // 437
    nullptr,  // 438
    nullptr,  // 439
    nullptr,  // 440
    nullptr,  // 441
    nullptr,  // 442
    nullptr,  // 443
    nullptr,  // 444
    nullptr,  // 445
    nullptr,  // 446
    nullptr,  // 447
    "DeleteEOL",  // 448
    "DeleteEOS",  // 449
    "InsertLine",  // 450
    "DeleteLine",  // 451
    nullptr,  // 452
    nullptr,  // 453
    nullptr,  // 454
    nullptr,  // 455
    nullptr,  // 456
    nullptr,  // 457
    nullptr,  // 458
    nullptr,  // 459
    nullptr,  // 460
    nullptr,  // 461
    nullptr,  // 462
    nullptr,  // 463
    "Fn",  // 464
    "Fn+ESC",  // 465
    "Fn+F1",  // 466
    "Fn+F2",  // 467
    "Fn+F3",  // 468
    "Fn+F4",  // 469
    "Fn+F5",  // 470
    "Fn+F6",  // 471
    "Fn+F7",  // 472
    "Fn+F8",  // 473
    "Fn+F9",  // 474
    "Fn+F10",  // 475
    "Fn+F11",  // 476
    "Fn+F12",  // 477
    "Fn+1",  // 478
    "Fn+2",  // 479
    "Fn+D",  // 480
    "Fn+E",  // 481
    "Fn+F",  // 482
    "Fn+S",  // 483
    "Fn+B",  // 484
    nullptr,  // 485
    nullptr,  // 486
    nullptr,  // 487
    nullptr,  // 488
    nullptr,  // 489
    nullptr,  // 490
    nullptr,  // 491
    nullptr,  // 492
    nullptr,  // 493
    nullptr,  // 494
    nullptr,  // 495
    nullptr,  // 496
    nullptr,  // 497
    nullptr,  // 498
    nullptr,  // 499
    nullptr,  // 500
    nullptr,  // 501
    nullptr,  // 502
    nullptr,  // 503
    nullptr,  // 504
    nullptr,  // 505
    nullptr,  // 506
    nullptr,  // 507
    nullptr,  // 508
    nullptr,  // 509
    nullptr,  // 510
    nullptr,  // 511
    nullptr,  // 512
    nullptr,  // 513
    nullptr,  // 514
    nullptr,  // 515
    nullptr,  // 516
    nullptr,  // 517
    nullptr,  // 518
    nullptr,  // 519
    nullptr,  // 520
    nullptr,  // 521
    nullptr,  // 522
    nullptr,  // 523
    nullptr,  // 524
    nullptr,  // 525
    nullptr,  // 526
    nullptr,  // 527
    nullptr,  // 528
    nullptr,  // 529
    nullptr,  // 530
    nullptr,  // 531
    nullptr,  // 532
    nullptr,  // 533
    nullptr,  // 534
    nullptr,  // 535
    nullptr,  // 536
    nullptr,  // 537
    nullptr,  // 538
    nullptr,  // 539
    nullptr,  // 540
    nullptr,  // 541
    nullptr,  // 542
    nullptr,  // 543
    "BtnDPadUp",  // 544
    "BtnDPadDown",  // 545
    "BtnDPadLeft",  // 546
    "BtnDPadRight",  // 547
    nullptr,  // 548
    nullptr,  // 549
    nullptr,  // 550
    nullptr,  // 551
    nullptr,  // 552
    nullptr,  // 553
    nullptr,  // 554
    nullptr,  // 555
    nullptr,  // 556
    nullptr,  // 557
    nullptr,  // 558
    nullptr,  // 559
    nullptr,  // 560
    nullptr,  // 561
    nullptr,  // 562
    nullptr,  // 563
    nullptr,  // 564
    nullptr,  // 565
    nullptr,  // 566
    nullptr,  // 567
    nullptr,  // 568
    nullptr,  // 569
    nullptr,  // 570
    nullptr,  // 571
    nullptr,  // 572
    nullptr,  // 573
    nullptr,  // 574
    nullptr,  // 575
    "ButtonConfig",  // 576
    "TaskManager",  // 577
    "Journal",  // 578
    "ControlPanel",  // 579
    "AppSelect",  // 580
    "ScreenSaver",  // 581
    "VoiceCommand",  // 582
    nullptr,  // 583
    nullptr,  // 584
    "EmojiPicker",  // 585
    "Dictate",  // 586
    nullptr,  // 587
    nullptr,  // 588
    nullptr,  // 589
    nullptr,  // 590
    nullptr,  // 591
    "BrightnessMin",  // 592
    "BrightnessMax",  // 593
    nullptr,  // 594
    nullptr,  // 595
    nullptr,  // 596
    nullptr,  // 597
    nullptr,  // 598
    nullptr,  // 599
    nullptr,  // 600
    nullptr,  // 601
    nullptr,  // 602
    nullptr,  // 603
    nullptr,  // 604
    nullptr,  // 605
    nullptr,  // 606
    nullptr,  // 607
    "KbdInputAssistPrev",  // 608
    "KbdInputAssistNext",  // 609
    "KbdInputAssistPrevGroup",  // 610
    "KbdInputAssistNextGroup",  // 611
    "KbdInputAssistAccept",  // 612
    "KbdInputAssistCancel",  // 613
};
// Codes 0 to 5 carry the same names as in hid_codes_3, but the two part ways at 6, which is
// "HWheel" here and "Throttle" there, so the event type has to be known before a code is named.
// Ten names fill codes 0 to 9, and codes 10 to 15 are null yet within the count of 16.
static const char *const hid_codes_2[16] = {
    "X",  // 0
    "Y",  // 1
    "Z",  // 2
    "Rx",  // 3
    "Ry",  // 4
    "Rz",  // 5
    "HWheel",  // 6
    "Dial",  // 7
    "Wheel",  // 8
    "Misc",  // 9
};
// The hat axes come in pairs, X at 16 + 2n and Y one above it, so hat 2 has codes 20 and 21. The
// null runs at 11 to 15, 29 to 31, 33 to 39 and 41 to 47 keep the later names at their codes;
// without the last run "MTMajor" would no longer be found at 48. Codes 57 to 63 have no
// initializer and are null as well.
static const char *const hid_codes_3[64] = {
    "X",  // 0
    "Y",  // 1
    "Z",  // 2
    "Rx",  // 3
    "Ry",  // 4
    "Rz",  // 5
    "Throttle",  // 6
    "Rudder",  // 7
    "Wheel",  // 8
    "Gas",  // 9
    "Brake",  // 10
    nullptr,  // 11
    nullptr,  // 12
    nullptr,  // 13
    nullptr,  // 14
    nullptr,  // 15
    "Hat0X",  // 16
    "Hat0Y",  // 17
    "Hat1X",  // 18
    "Hat1Y",  // 19
    "Hat2X",  // 20
    "Hat2Y",  // 21
    "Hat3X",  // 22
    "Hat 3Y",  // 23
    "Pressure",  // 24
    "Distance",  // 25
    "XTilt",  // 26
    "YTilt",  // 27
    "ToolWidth",  // 28
    nullptr,  // 29
    nullptr,  // 30
    nullptr,  // 31
    "Volume",  // 32
    nullptr,  // 33
    nullptr,  // 34
    nullptr,  // 35
    nullptr,  // 36
    nullptr,  // 37
    nullptr,  // 38
    nullptr,  // 39
    "Misc",  // 40
    nullptr,  // 41
    nullptr,  // 42
    nullptr,  // 43
    nullptr,  // 44
    nullptr,  // 45
    nullptr,  // 46
    nullptr,  // 47
    "MTMajor",  // 48
    "MTMinor",  // 49
    "MTMajorW",  // 50
    "MTMinorW",  // 51
    "MTOrientation",  // 52
    "MTPositionX",  // 53
    "MTPositionY",  // 54
    "MTToolType",  // 55
    "MTBlobID",  // 56
};
// Four of the eight slots are named. Codes 4 to 7 pass the count check but give a null pointer, so
// the result has to be tested before it is printed as a string.
static const char *const hid_codes_4[8] = {
    "Serial",  // 0
    "Pulseled",  // 1
    "Gesture",  // 2
    "RawData",  // 3
};
// Numbering starts at 0, one below the matching usages in hid_page_0008, so code 1 is "CapsLock"
// here while usage 0x1 is "NumLock" there. From code 5 on the two lists have nothing in common.
// Codes 9 to 15 are within the bound but null.
static const char *const hid_codes_17[16] = {
    "NumLock",  // 0
    "CapsLock",  // 1
    "ScrollLock",  // 2
    "Compose",  // 3
    "Kana",  // 4
    "Sleep",  // 5
    "Suspend",  // 6
    "Mute",  // 7
    "Misc",  // 8
};
// Codes 3 to 7 are null through the declared size of 8. That size is repeated by hand in
// hid_event_code_names, so shrinking the array to its three names without changing the 8 there
// would let a reader run past its end.
static const char *const hid_codes_18[8] = {
    "Click",  // 0
    "Bell",  // 1
    "Tone",  // 2
};
// Both slots are filled, so any code that passes the count check of 2 has a name, and code 2 is
// the first one outside.
static const char *const hid_codes_20[2] = {
    "Delay",  // 0
    "Period",  // 1
};
// Rows are placed by event type, so the empty ones must stay: removing one of those between types
// 4 and 17 would give the names of 17 to type 16. A lookup takes three checks: type below 32, code
// below count, and name not null. Type 1 with code 30 gives "A"; type 5 stops at count 0 before
// its null pointer is used; type 2 with code 12 is below 16 but finds null. The counts are typed
// by hand and must equal the array bounds, as a larger one reads past the end and a smaller one
// hides names.
const struct hid_code_table hid_event_code_names[32] = {
    {hid_codes_0, 3},
    {hid_codes_1, 768},
    {hid_codes_2, 16},
    {hid_codes_3, 64},
    {hid_codes_4, 8},
    {nullptr, 0},
    {nullptr, 0},
    {nullptr, 0},
    {nullptr, 0},
    {nullptr, 0},
    {nullptr, 0},
    {nullptr, 0},
    {nullptr, 0},
    {nullptr, 0},
    {nullptr, 0},
    {nullptr, 0},
    {nullptr, 0},
    {hid_codes_17, 16},
    {hid_codes_18, 8},
    {nullptr, 0},
    {hid_codes_20, 2},
    {nullptr, 0},
    {nullptr, 0},
    {nullptr, 0},
    {nullptr, 0},
    {nullptr, 0},
    {nullptr, 0},
    {nullptr, 0},
    {nullptr, 0},
    {nullptr, 0},
    {nullptr, 0},
    {nullptr, 0},
};
