// Enumerations of the beamformer box, shared with its model classes and the
// multi-chip family.
#pragma once

#include "vaqdev/tables/table_enums.hpp"

// Operating mode of the beamformer chips; its value travels in the mode
// command ("TDD 1") and in the chain commands.
#define PLV_VEXA_ICMODE(X, T) X(T, STANDBY, 0) X(T, TX, 1) X(T, RX, 2) X(T, SLEEP, 3)
PLV_VAQDEV_ENUM(ICMode, "_ICMode", false, PLV_VEXA_ICMODE)

// Positions in a temperature-compensation list of four values: common-arm
// and element attenuation for TX, then for RX.
#define PLV_VEXA_TCFIELD(X, T) X(T, TXC, 0) X(T, TXQ, 1) X(T, RXC, 2) X(T, RXQ, 3)
PLV_VAQDEV_ENUM(TCField, "TCField", false, PLV_VEXA_TCFIELD)

// Fields of a channel configuration, in the order the module control
// command carries them. Their text form is the bare member name (name()).
#define PLV_VEXA_CHFIELD(X, T) X(T, DISABLE, 0) X(T, PHASE, 1) X(T, GAIN, 2) X(T, COM_STEP, 3)
PLV_VAQDEV_ENUM(ChField, "_ChField", false, PLV_VEXA_CHFIELD)
