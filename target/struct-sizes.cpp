// Sizes of the structures whose heap charges differ between the MCU and
// the 64-bit host: compiled to assembly for both, read by measure.py.
#include "msgstore/msgUtil.h"
#include "storage/alloc-QSPI-RAM.h"

#include <sys/types.h>

extern "C" {
#include "arraylist.h"
#include "json_object_private.h"
#include "linkhash.h"
#include "printbuf.h"
}

#define SIZE(name, type) extern "C" const unsigned size_##name = sizeof(type)

SIZE(MsgRecord, MsgRecord);
SIZE(QspiRamBlock, QspiRamBlock);
SIZE(json_object_object, json_object_object);
SIZE(json_object_array, json_object_array);
SIZE(json_object_int, json_object_int);
SIZE(json_object_double, json_object_double);
SIZE(json_object_string, json_object_string);
SIZE(lh_table, lh_table);
SIZE(lh_entry, lh_entry);
SIZE(array_list, array_list);
SIZE(printbuf, printbuf);
