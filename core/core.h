// Core: the value type every event carries, the hex form, single-byte text, and the tick timer.
#pragma once

#include "core/data_value.h"
#include "core/guarded.h"
#include "core/hex.h"
#include "core/mask.h"
#include "core/text1251.h"
#include "core/tick_timer.h"
