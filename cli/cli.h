// The headless flasher: the window's session with a terminal (or a program) instead of a
// window. A Flasher runs one port; a Batch runs many at once (one port is a batch of one); what
// they tell goes through the one Output, whose writer thread alone writes to the Console. The
// front end quorvalinda-flash and the benchmarks build on these.
#pragma once

#include "cli/batch.h"
#include "cli/console.h"
#include "cli/exit_code.h"
#include "cli/flasher.h"
#include "cli/outcome.h"
#include "cli/output/output.h"
#include "cli/texts.h"
