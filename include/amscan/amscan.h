// The whole public API of libamscan: include this, or the headers it names.
#ifndef AMSCAN_AMSCAN_H_
#define AMSCAN_AMSCAN_H_

#include "amscan/database.h"
#include "amscan/export.h"
#include "amscan/options.h"
#include "amscan/scan_result.h"
#include "amscan/scanner.h"
#include "amscan/status.h"

#endif  // AMSCAN_AMSCAN_H_
