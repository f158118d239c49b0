// Result codes and the public enumerations of PLVCore. Values that travel
// (in files, device replies or scan records) are fixed here once.
#pragma once

#include "plvcore/enum_support.hpp"

namespace plvcore {

// Result codes. OK and WARNING equal the converters' success status numbers;
// the converters' other status numbers are these values too.
#define PLVCORE_RETCODE(X, T)        \
  X(T, OK, 0)                        \
  X(T, WARNING, 1)                   \
  X(T, WARNING_HARMONIC, 2)          \
  X(T, ERROR, 10)                    \
  X(T, ERROR_CMD, 11)                \
  X(T, ERROR_CMD_PARAM, 12)          \
  X(T, ERROR_SEND_CMD, 13)           \
  X(T, ERROR_SEND_CMD_TIMEOUT, 14)   \
  X(T, ERROR_SOCKET, 15)             \
  X(T, ERROR_COMM_INIT, 16)          \
  X(T, ERROR_COMM_NOT_INIT, 17)      \
  X(T, ERROR_COMPORT, 18)            \
  X(T, ERROR_USB, 19)                \
  X(T, ERROR_SCAN, 20)               \
  X(T, ERROR_GET_SN, 21)             \
  X(T, ERROR_INIT_OBJECT, 22)        \
  X(T, ERROR_METHOD_NOT_FOUND, 23)   \
  X(T, ERROR_METHOD_NOT_SUPPORT, 24) \
  X(T, ERROR_NOT_SUPPORT, 25)        \
  X(T, ERROR_FW_NOT_SUPPORT, 26)     \
  X(T, ERROR_DEV_NOT_INIT, 27)       \
  X(T, ERROR_FREQ_RANGE, 30)         \
  X(T, ERROR_FREQ_EQUATION, 31)      \
  X(T, ERROR_PLO_UNLOCK, 32)         \
  X(T, ERROR_PLO_CRC, 33)            \
  X(T, ERROR_REF_CHANGE, 34)         \
  X(T, ERROR_UD_FREQ, 35)            \
  X(T, ERROR_UD_STATE, 36)           \
  X(T, ERROR_BF_STATE, 40)           \
  X(T, ERROR_BF_RFMODE, 41)          \
  X(T, ERROR_BF_GAIN, 42)            \
  X(T, ERROR_BF_PHASE, 43)           \
  X(T, ERROR_BF_BEAM, 44)            \
  X(T, ERROR_BF_BEAM_FILE, 45)       \
  X(T, ERROR_BF_KELVO, 46)           \
  X(T, ERROR_BF_NO_KELVO, 47)        \
  X(T, ERROR_BF_TC, 48)              \
  X(T, ERROR_BF_CALI_PATH, 49)       \
  X(T, ERROR_BF_CALI_PARSE, 50)      \
  X(T, ERROR_BF_CALI_INCOMPLTE, 51)  \
  X(T, ERROR_EXPORT_LOG, 52)         \
  X(T, ERROR_RIS_MODULE, 60)         \
  X(T, ERROR_PD_SOURCE, 61)          \
  X(T, ERROR_PD_CALI, 62)            \
  X(T, ERROR_DFU_HEADER, 70)         \
  X(T, ERROR_DFU_TYPE, 71)           \
  X(T, ERROR_DFU_TRANSMIT, 72)       \
  X(T, ERROR_DB_SERVER, 80)          \
  X(T, ERROR_DB_FEEDBACK, 81)
PLVCORE_ENUM(RetCode, "RetCode", false, PLVCORE_RETCODE)

#define PLVCORE_DEVINTERFACE(X, T) X(T, LAN, 1) X(T, COMPORT, 2) X(T, USB, 4)
PLVCORE_ENUM(DevInterface, "DevInterface", true, PLVCORE_DEVINTERFACE)

#define PLVCORE_SCANFILTER(X, T) X(T, ALL, 0) X(T, NONE, 1) X(T, NORMAL, 2) X(T, DFU, 3)
PLVCORE_ENUM(ScanFilter, "ScanFilter", false, PLVCORE_SCANFILTER)

// The value indexes the listening periods (2 s, 0.6 s) of the LAN scan.
#define PLVCORE_SCANMODE(X, T) X(T, SCAN_NORMAL, 0)
PLVCORE_ENUM(ScanMode, "ScanMode", false, PLVCORE_SCANMODE)

#define PLVCORE_RSPTYPE(X, T) X(T, RSP_NONE, 0) X(T, RSP_STRING, 1) X(T, RSP_LIST, 2) X(T, RSP_INT, 3) X(T, RSP_BOOL, 4)
PLVCORE_ENUM(RspType, "_RspType", false, PLVCORE_RSPTYPE)

#define PLVCORE_RFMODE(X, T) X(T, TX, 0) X(T, RX, 1)
PLVCORE_ENUM(RFMode, "RFMode", false, PLVCORE_RFMODE)

#define PLVCORE_FENNICRFMODE(X, T) X(T, STANDBY, 0) X(T, TX, 1) X(T, RX, 2) X(T, SLEEP, 3)
PLVCORE_ENUM(FennicRFMode, "FennicRFMode", false, PLVCORE_FENNICRFMODE)

#define PLVCORE_POLARIZATION(X, T) X(T, HORIZON, 1) X(T, VERTICAL, 2) X(T, DUAL, 3)
PLVCORE_ENUM(POLARIZATION, "POLARIZATION", true, PLVCORE_POLARIZATION)
using POL = POLARIZATION;

// Named phase differences of polarisation synthesis, in whole degrees.
#define PLVCORE_POLARSYN(X, T) X(T, SYN_0, 0) X(T, SYN_90, 90) X(T, SYN_180, 180) X(T, SYN_270, 270)
PLVCORE_ENUM(POLAR_SYNTHESIS, "POLAR_SYNTHESIS", false, PLVCORE_POLARSYN)
using POL_SYN = POLAR_SYNTHESIS;

#define PLVCORE_BEAMTYPE(X, T) X(T, BEAM, 0) X(T, CHANNEL, 1)
PLVCORE_ENUM(BeamType, "BeamType", false, PLVCORE_BEAMTYPE)

#define PLVCORE_UDFREQ(X, T) X(T, UDFreq, 0) X(T, RFFreq, 1) X(T, IFFreq, 2)
PLVCORE_ENUM(UDFreq, "UDFreq", false, PLVCORE_UDFREQ)

#define PLVCORE_UDREF(X, T) X(T, INTERNAL, 0) X(T, EXTERNAL, 1)
PLVCORE_ENUM(UD_REF, "UD_REF", false, PLVCORE_UDREF)

#define PLVCORE_UDPLO(X, T) X(T, LOCK, 0) X(T, UNLOCK, 1)
PLVCORE_ENUM(UD_PLO, "UD_PLO", false, PLVCORE_UDPLO)

#define PLVCORE_OZMOSTATE(X, T) X(T, SYSTEM, 1) X(T, PLO_LOCK, 2) X(T, REF_LOCK, 4) X(T, ALL, 7)
PLVCORE_ENUM(OzmoState, "OzmoState", true, PLVCORE_OZMOSTATE)

#define PLVCORE_OZMOSYS(X, T) X(T, NORMAL, 0) X(T, ABNORMAL, 1)
PLVCORE_ENUM(Ozmo_SYS, "Ozmo_SYS", false, PLVCORE_OZMOSYS)

// The converter box's state string: item i is digit i, so the items carry
// the digit positions 0 to 8; NO_SET names no item (all of them).
#define PLVCORE_UDSTATE(X, T)                                                                                  \
  X(T, PLO_LOCK, 0) X(T, CH1, 1) X(T, CH2, 2) X(T, OUT_10M, 3) X(T, OUT_100M, 4) X(T, SOURCE_100M, 5) \
      X(T, LED_100M, 6) X(T, PWR_5V, 7) X(T, PWR_9V, 8) X(T, NO_SET, 9)
PLVCORE_ENUM(UDState, "UDState", false, PLVCORE_UDSTATE)

#define PLVCORE_UDSNTYPE(X, T) X(T, TARROW, 1) X(T, UD_MODULE, 2) X(T, ALL, 3)
PLVCORE_ENUM(UD_SN_TYPE, "UD_SN_TYPE", true, PLVCORE_UDSNTYPE)

#define PLVCORE_UDLOCONFIG(X, T) X(T, LO_CFG_INTERNAL, 0) X(T, LO_CFG_INTERNAL_OUT, 1) X(T, LO_CFG_EXTERNAL_IN, 2)
PLVCORE_ENUM(UD_LO_CONFIG, "UD_LO_CONFIG", false, PLVCORE_UDLOCONFIG)

#define PLVCORE_IPMODE(X, T) X(T, DHCP, 0) X(T, STATIC, 1)
PLVCORE_ENUM(IPMode, "IPMode", false, PLVCORE_IPMODE)

// Device start-up states, ordered: a state test means reached or passed.
#define PLVCORE_DEVINITSTATE(X, T) \
  X(T, ST_COMM, 0) X(T, ST_DEV_INIT, 1) X(T, ST_CALI_TABLE, 2) X(T, ST_KELVO_TABLE, 3) X(T, ST_INIT_OK, 4)
PLVCORE_ENUM(DevInitState, "DevInitState", false, PLVCORE_DEVINITSTATE)

// Device-type codes. They travel as integers in scan records, antenna kit
// files, beam tables and firmware headers: never renumber a member.
#define PLVCORE_DEVTYPE(X, T)        \
  X(T, DEV_VEXA_LITE_28A, 1)         \
  X(T, DEV_VEXA_LITE_26A, 2)         \
  X(T, DEV_VEXA_LITE_39A, 3)         \
  X(T, DEV_VEXA_LITE_28A_QZ, 4)      \
  X(T, DEV_VEXA_ONE_28A, 5)          \
  X(T, DEV_VEXA_ONE_26A, 6)          \
  X(T, DEV_VEXA_ONE_39A, 7)          \
  X(T, DEV_VEXA_ONE_28A_QZ, 8)       \
  X(T, DEV_SARNA_28A, 9)             \
  X(T, DEV_SARNA_26A, 10)            \
  X(T, DEV_SARNA_39A, 11)            \
  X(T, DEV_FENNIC_EVB, 12)           \
  X(T, DEV_FENNIC_ELITE, 13)         \
  X(T, DEV_FENNIC_MIREL, 14)         \
  X(T, DEV_UD_31R, 20)               \
  X(T, DEV_UD_31S, 21)               \
  X(T, DEV_MOSK_BOARD, 22)           \
  X(T, DEV_OZMO_USB, 23)             \
  X(T, DEV_RIS_CONTROLLER, 30)       \
  X(T, DEV_RIS_RDTOOL, 31)           \
  X(T, DEV_PD_COMPORT, 40)
PLVCORE_ENUM(VAQDevType, "VAQDevType", false, PLVCORE_DEVTYPE)

}  // namespace plvcore
