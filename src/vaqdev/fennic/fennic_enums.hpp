// Enumerations of the multi-chip beamformer family.
#pragma once

#include "vaqdev/tables/table_enums.hpp"

// Fields of the chip's operating status; their text form is the member name
// in lower case (statText), used as the keys of the status map.
#define PLV_FENNIC_STAT(X, T) X(T, PRODUCT_ID, 0) X(T, PRODUCT_VER, 1) X(T, PDET, 2) X(T, TEMPERATURE, 3) X(T, POWER, 4)
PLV_VAQDEV_ENUM(STAT, "_STAT", false, PLV_FENNIC_STAT)

// An RF mode and a polarisation in one code, as the elite and slot-based
// editions' commands carry it.
#define PLV_FENNIC_OPTYPE(X, T) X(T, TX_HORIZON, 0) X(T, TX_VERTICAL, 1) X(T, RX_HORIZON, 2) X(T, RX_VERTICAL, 3)
PLV_VAQDEV_ENUM(OPType, "_OPType", false, PLV_FENNIC_OPTYPE)

// Slot flags of the slot-based edition; they combine by bitwise or.
#define PLV_FENNIC_SLOTS(X, T) X(T, NO_SET, 0) X(T, SLOT_1, 1) X(T, SLOT_2, 2) X(T, SLOT_3, 4) X(T, SLOT_4, 8) X(T, ALL, 15)
PLV_VAQDEV_ENUM(Slots, "Slots", true, PLV_FENNIC_SLOTS)
