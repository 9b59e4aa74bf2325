// Registry-script ids of the content classes (the room's CMakeLists.txt
// maps each id to its .rgs file).
#pragma once

#define IDR_HVELECTFILE 501
#define IDR_HVFILEINFO 502
#define IDR_HVELECTFILEREADSTREAM 503
#define IDR_HVELECTFILEWRITESTREAM 504
#define IDR_HVRECTANGLE 505
#define IDR_HVDOCUMENTPAGES 506
#define IDR_HVDOCUMENTPAGESTATS 507
