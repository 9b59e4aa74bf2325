// Forwards to the report writer of wire/ under the names
// test suites use.
#pragma once

#include "wire/report_writer.h"

namespace hv::test::replies {
using repoclient::wireformat::BuildReport;
using repoclient::wireformat::ReportOptions;
using repoclient::wireformat::ReportWriter;
}  // namespace hv::test::replies
