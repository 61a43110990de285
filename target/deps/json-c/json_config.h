/* json-c public configuration for the MCU (newlib). */
#define JSON_C_HAVE_INTTYPES_H 1
