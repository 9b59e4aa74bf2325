// Registry-script ids of the classes of the listing subsystem (the
// subsystem's CMakeLists.txt maps each id to its .rgs file).
#pragma once

#define IDR_HVENTRYLISTINGPARAMS 601
#define IDR_HVSEARCHLISTINGPARAMS 602
#define IDR_HVSINGLELISTINGPARAMS 603
#define IDR_HVENTRYLISTING 604
#define IDR_HVSINGLEENTRYLISTING 605
#define IDR_HVQUERY 606
#define IDR_HVQUERYRESULT 607
#define IDR_HVQUERYROW 608
#define IDR_HVQUERYCOLUMN 609
#define IDR_HVQUERYCLOB 610
#define IDR_HVQUERYBLOB 611
#define IDR_HVQUERYEXTERNALDB 612
