// Upload: the firmware image reader, the page transfer and the upload sequencer.
#pragma once

#include "upload/image_reader.h"
#include "upload/page_transfer.h"
#include "upload/upload_sequencer.h"
