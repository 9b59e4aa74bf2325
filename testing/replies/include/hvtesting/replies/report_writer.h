// Forwards to the report writer of repoclient/wireformat under the names
// test suites use.
#pragma once

#include "wireformat/report_writer.h"

namespace hv::test::replies {
using repoclient::wireformat::BuildReport;
using repoclient::wireformat::ReportOptions;
using repoclient::wireformat::ReportWriter;
}  // namespace hv::test::replies
