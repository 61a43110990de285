// The BLE module's host library: the calls the terminal makes to the
// Bluetooth stack on its network co-processor, over a byte transport the
// caller supplies. Each command is sent as one packet and its response is
// awaited; events that arrive meanwhile are kept, in order, for
// sl_bt_pop_event. One task at a time uses the library.
//
// Every command returns an sl_status_t: SL_STATUS_OK (0) on success, the
// module's own result when it refused, SL_STATUS_TIMEOUT when no response
// came, SL_STATUS_NOT_INITIALIZED before sl_bt_api_initialize_nonblock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sl_bt_wire.h"

typedef uint32_t sl_status_t;

#define SL_STATUS_OK ((sl_status_t)0x0000)
#define SL_STATUS_FAIL ((sl_status_t)0x0001)
#define SL_STATUS_INVALID_STATE ((sl_status_t)0x0002)
#define SL_STATUS_NOT_READY ((sl_status_t)0x0003)
#define SL_STATUS_BUSY ((sl_status_t)0x0004)
#define SL_STATUS_TIMEOUT ((sl_status_t)0x0007)
#define SL_STATUS_EMPTY ((sl_status_t)0x000A)
#define SL_STATUS_NOT_INITIALIZED ((sl_status_t)0x0011)
#define SL_STATUS_NO_MORE_RESOURCE ((sl_status_t)0x0019)
#define SL_STATUS_INVALID_PARAMETER ((sl_status_t)0x0021)
#define SL_STATUS_INVALID_HANDLE ((sl_status_t)0x0022)
#define SL_STATUS_NOT_FOUND ((sl_status_t)0x0024)
#define SL_STATUS_WOULD_OVERFLOW ((sl_status_t)0x0028)
#define SL_STATUS_NOT_SUPPORTED ((sl_status_t)0x000F)
// The response was too short for its fields.
#define SL_STATUS_BT_MALFORMED ((sl_status_t)0x0180)

// ---- the transport (Part of the caller: the UART) ----
// Sends `len` bytes (one whole packet, at most 260).
typedef void (*sl_bt_tx_fn)(uint32_t len, uint8_t* data);
// Reads up to `len` bytes, waiting a while for them; returns the count read
// (0 when none came in time) or a negative value on failure.
typedef int32_t (*sl_bt_rx_fn)(uint32_t len, uint8_t* data);
// The bytes that can be read at once.
typedef int32_t (*sl_bt_peek_fn)(void);

// ---- types ----
typedef struct {
  uint8_t addr[6];  // least significant byte first
} bd_addr;
typedef struct {
  uint8_t data[16];  // least significant byte first
} uuid_128;
typedef struct {
  uint8_t data[2];  // least significant byte first
} sl_bt_uuid_16_t;

enum {
  sl_bt_gattdb_primary_service = 0,
  sl_bt_gattdb_secondary_service = 1,
};
#define SL_BT_GATTDB_ADVERTISED_SERVICE 0x01
// Characteristic properties.
#define SL_BT_GATTDB_CHARACTERISTIC_READ 0x02
#define SL_BT_GATTDB_CHARACTERISTIC_WRITE_NO_RESPONSE 0x04
#define SL_BT_GATTDB_CHARACTERISTIC_WRITE 0x08
#define SL_BT_GATTDB_CHARACTERISTIC_NOTIFY 0x10
#define SL_BT_GATTDB_CHARACTERISTIC_INDICATE 0x20
// Value types.
enum {
  sl_bt_gattdb_fixed_length_value = 1,
  sl_bt_gattdb_variable_length_value = 2,
  sl_bt_gattdb_user_managed_value = 3,
};
// Advertising modes.
enum {
  sl_bt_advertiser_general_discoverable = 2,
  sl_bt_legacy_advertiser_connectable = 2,
};

// ATT opcodes of the requests the module passes on.
#define SL_BT_ATT_READ_BY_TYPE_REQUEST 0x08
#define SL_BT_ATT_READ_REQUEST 0x0A
#define SL_BT_ATT_READ_BLOB_REQUEST 0x0C
#define SL_BT_ATT_WRITE_REQUEST 0x12
#define SL_BT_ATT_PREPARE_WRITE_REQUEST 0x16
// ATT error codes.
#define SL_BT_ATT_ERR_INVALID_HANDLE 0x01
#define SL_BT_ATT_ERR_INVALID_OFFSET 0x07
#define SL_BT_ATT_ERR_INVALID_ATTRIBUTE_VALUE_LENGTH 0x0D
#define SL_BT_ATT_ERR_UNLIKELY_ERROR 0x0E

// ---- events ----
// The event identifiers (the first header word, length bits cleared).
inline constexpr uint32_t sl_bt_evt_dfu_boot_id = bgapi::evt::kDfuBoot;
inline constexpr uint32_t sl_bt_evt_dfu_boot_failure_id = bgapi::evt::kDfuBootFailure;
inline constexpr uint32_t sl_bt_evt_system_boot_id = bgapi::evt::kSystemBoot;
inline constexpr uint32_t sl_bt_evt_connection_opened_id = bgapi::evt::kConnectionOpened;
inline constexpr uint32_t sl_bt_evt_connection_closed_id = bgapi::evt::kConnectionClosed;
inline constexpr uint32_t sl_bt_evt_connection_parameters_id = bgapi::evt::kConnectionParameters;
inline constexpr uint32_t sl_bt_evt_connection_phy_status_id = bgapi::evt::kConnectionPhyStatus;
inline constexpr uint32_t sl_bt_evt_connection_remote_used_features_id =
    bgapi::evt::kConnectionRemoteUsedFeatures;
inline constexpr uint32_t sl_bt_evt_connection_data_length_id = bgapi::evt::kConnectionDataLength;
inline constexpr uint32_t sl_bt_evt_gatt_mtu_exchanged_id = bgapi::evt::kGattMtuExchanged;
inline constexpr uint32_t sl_bt_evt_gatt_server_user_read_request_id =
    bgapi::evt::kGattServerUserReadRequest;
inline constexpr uint32_t sl_bt_evt_gatt_server_characteristic_status_id =
    bgapi::evt::kGattServerCharacteristicStatus;
inline constexpr uint32_t sl_bt_evt_gatt_server_attribute_value_id =
    bgapi::evt::kGattServerAttributeValue;
inline constexpr uint32_t sl_bt_evt_gatt_server_user_write_request_id =
    bgapi::evt::kGattServerUserWriteRequest;
// The responses of the update loader's commands, as they show when popped.
inline constexpr uint32_t sl_bt_rsp_dfu_flash_set_address_id = bgapi::cmd::kDfuFlashSetAddress;
inline constexpr uint32_t sl_bt_rsp_dfu_flash_upload_id = bgapi::cmd::kDfuFlashUpload;
inline constexpr uint32_t sl_bt_rsp_dfu_flash_upload_finish_id = bgapi::cmd::kDfuFlashUploadFinish;
// The identifier of a popped message's header word.
#define SL_BT_MSG_ID(header) ((header)&bgapi::kIdMask)

// Byte arrays in events: a length and the bytes (as many as fit a packet).
typedef struct __attribute__((packed)) {
  uint8_t len;
  uint8_t data[248];
} sl_bt_uint8array_t;

typedef struct __attribute__((packed)) {
  uint32_t version;
} sl_bt_evt_dfu_boot_t;
typedef struct __attribute__((packed)) {
  uint16_t reason;
} sl_bt_evt_dfu_boot_failure_t;
typedef struct __attribute__((packed)) {
  uint16_t major, minor, patch, build;
  uint32_t bootloader;
  uint16_t hw;
  uint32_t hash;
} sl_bt_evt_system_boot_t;
typedef struct __attribute__((packed)) {
  bd_addr address;
  uint8_t address_type;
  uint8_t role;  // 0 peripheral (the phone connected to us), 1 central
  uint8_t connection;
  uint8_t bonding;
  uint8_t advertiser;
} sl_bt_evt_connection_opened_t;
typedef struct __attribute__((packed)) {
  uint16_t reason;
  uint8_t connection;
} sl_bt_evt_connection_closed_t;
typedef struct __attribute__((packed)) {
  uint8_t connection;
  uint16_t interval;  // 1.25 ms units
  uint16_t latency;
  uint16_t timeout;  // 10 ms units
  uint8_t security_mode;
  uint16_t txsize;
} sl_bt_evt_connection_parameters_t;
typedef struct __attribute__((packed)) {
  uint8_t connection;
  uint8_t phy;
} sl_bt_evt_connection_phy_status_t;
typedef struct __attribute__((packed)) {
  uint8_t connection;
  sl_bt_uint8array_t features;
} sl_bt_evt_connection_remote_used_features_t;
typedef struct __attribute__((packed)) {
  uint8_t connection;
  uint16_t mtu;
} sl_bt_evt_gatt_mtu_exchanged_t;
typedef struct __attribute__((packed)) {
  uint8_t connection;
  uint16_t characteristic;
  uint8_t att_opcode;
  uint16_t offset;
} sl_bt_evt_gatt_server_user_read_request_t;
typedef struct __attribute__((packed)) {
  uint8_t connection;
  uint16_t characteristic;
  uint8_t status_flags;          // 1: the client configuration changed
  uint16_t client_config_flags;  // 1 notify, 2 indicate
  uint16_t client_config;
} sl_bt_evt_gatt_server_characteristic_status_t;
typedef struct __attribute__((packed)) {
  uint8_t connection;
  uint16_t attribute;
  uint8_t att_opcode;
  uint16_t offset;
  sl_bt_uint8array_t value;
} sl_bt_evt_gatt_server_attribute_value_t;
typedef struct __attribute__((packed)) {
  uint8_t connection;
  uint16_t characteristic;
  uint8_t att_opcode;
  uint16_t offset;
  sl_bt_uint8array_t value;
} sl_bt_evt_gatt_server_user_write_request_t;

// One popped message: its header word and its payload as received (the
// rest of the buffer zeroed), 260 bytes in all.
typedef struct __attribute__((packed)) {
  uint32_t header;
  union __attribute__((packed)) {
    uint8_t payload[bgapi::kMaxPayload];
    sl_bt_evt_dfu_boot_t evt_dfu_boot;
    sl_bt_evt_dfu_boot_failure_t evt_dfu_boot_failure;
    sl_bt_evt_system_boot_t evt_system_boot;
    sl_bt_evt_connection_opened_t evt_connection_opened;
    sl_bt_evt_connection_closed_t evt_connection_closed;
    sl_bt_evt_connection_parameters_t evt_connection_parameters;
    sl_bt_evt_connection_phy_status_t evt_connection_phy_status;
    sl_bt_evt_connection_remote_used_features_t evt_connection_remote_used_features;
    sl_bt_evt_gatt_mtu_exchanged_t evt_gatt_mtu_exchanged;
    sl_bt_evt_gatt_server_user_read_request_t evt_gatt_server_user_read_request;
    sl_bt_evt_gatt_server_characteristic_status_t evt_gatt_server_characteristic_status;
    sl_bt_evt_gatt_server_attribute_value_t evt_gatt_server_attribute_value;
    sl_bt_evt_gatt_server_user_write_request_t evt_gatt_server_user_write_request;
  } data;
} sl_bt_msg_t;
static_assert(sizeof(sl_bt_msg_t) == bgapi::kMaxPacket, "a popped message fills 260 bytes");
static_assert(sizeof(sl_bt_evt_gatt_server_user_write_request_t) <= bgapi::kMaxPayload);

// ---- the library ----
// Takes the transport; resets the receive state and drops kept events.
sl_status_t sl_bt_api_initialize_nonblock(sl_bt_tx_fn tx, sl_bt_rx_fn rx, sl_bt_peek_fn peek);
// Whether an event is waiting (reads what the transport has at once, never
// waits).
bool sl_bt_event_pending(void);
// The oldest waiting event into `event` (zeroed first); SL_STATUS_EMPTY when
// there is none.
sl_status_t sl_bt_pop_event(sl_bt_msg_t* event);

// system
sl_status_t sl_bt_system_get_identity_address(bd_addr* address, uint8_t* type);
// user messages to the module's own application: the answer's bytes into
// `response` (at most `max_response_size`), their count into `response_len`.
sl_status_t sl_bt_user_message_to_target(size_t data_len, const uint8_t* data,
                                         size_t max_response_size, size_t* response_len,
                                         uint8_t* response);
// The module restarts in its update loader (no response is awaited).
void sl_bt_user_reset_to_dfu(void);

// GATT database: a session collects services and characteristics, commit
// makes them the live database.
sl_status_t sl_bt_gattdb_new_session(uint16_t* session);
sl_status_t sl_bt_gattdb_add_service(uint16_t session, uint8_t type, uint8_t property,
                                     size_t uuid_len, const uint8_t* uuid, uint16_t* service);
sl_status_t sl_bt_gattdb_add_uuid16_characteristic(uint16_t session, uint16_t service,
                                                   uint16_t property, uint16_t security,
                                                   uint8_t flag, sl_bt_uuid_16_t uuid,
                                                   uint8_t value_type, uint16_t maxlen,
                                                   size_t value_len, const uint8_t* value,
                                                   uint16_t* characteristic);
sl_status_t sl_bt_gattdb_add_uuid128_characteristic(uint16_t session, uint16_t service,
                                                    uint16_t property, uint16_t security,
                                                    uint8_t flag, uuid_128 uuid, uint8_t value_type,
                                                    uint16_t maxlen, size_t value_len,
                                                    const uint8_t* value, uint16_t* characteristic);
sl_status_t sl_bt_gattdb_start_service(uint16_t session, uint16_t service);
sl_status_t sl_bt_gattdb_commit(uint16_t session);

// GATT server. Attribute handles are those of the characteristics' values,
// as the request events carry them.
sl_status_t sl_bt_gatt_server_find_attribute(uint16_t start, size_t type_len, const uint8_t* type,
                                             uint16_t* attribute);
sl_status_t sl_bt_gatt_server_read_attribute_value(uint16_t attribute, uint16_t offset,
                                                   size_t max_value_size, size_t* value_len,
                                                   uint8_t* value);
sl_status_t sl_bt_gatt_server_write_attribute_value(uint16_t attribute, uint16_t offset,
                                                    size_t value_len, const uint8_t* value);
sl_status_t sl_bt_gatt_server_send_notification(uint8_t connection, uint16_t characteristic,
                                                size_t value_len, const uint8_t* value);
sl_status_t sl_bt_gatt_server_send_user_read_response(uint8_t connection, uint16_t characteristic,
                                                      uint8_t att_errorcode, size_t value_len,
                                                      const uint8_t* value, uint16_t* sent_len);
sl_status_t sl_bt_gatt_server_send_user_write_response(uint8_t connection, uint16_t characteristic,
                                                       uint8_t att_errorcode);

// Advertising: one set, legacy PDUs.
sl_status_t sl_bt_advertiser_create_set(uint8_t* handle);
sl_status_t sl_bt_advertiser_delete_set(uint8_t handle);
sl_status_t sl_bt_advertiser_stop(uint8_t handle);
sl_status_t sl_bt_legacy_advertiser_generate_data(uint8_t handle, uint8_t discover);
sl_status_t sl_bt_legacy_advertiser_start(uint8_t handle, uint8_t connect);

// Connections.
sl_status_t sl_bt_connection_set_parameters(uint8_t connection, uint16_t min_interval,
                                            uint16_t max_interval, uint16_t latency,
                                            uint16_t timeout, uint16_t min_ce_length,
                                            uint16_t max_ce_length);
sl_status_t sl_bt_connection_close(uint8_t connection);

// The update loader's commands.
sl_status_t sl_bt_dfu_flash_set_address(uint32_t address);
sl_status_t sl_bt_dfu_flash_upload(size_t data_len, const uint8_t* data);
sl_status_t sl_bt_dfu_flash_upload_finish(void);

namespace sl_bt_host {
// How long a command waits for its response: this many receive calls in a
// row that bring nothing (each waits about a second in the transport).
inline constexpr unsigned kResponseEmptyReads = 2;
// Events kept while a command waits; the oldest is dropped beyond this.
inline constexpr unsigned kEventQueueDepth = 8;
// Counters for tests and the self-test: bytes dropped while resynchronising,
// events dropped for a full queue, responses nobody waited for, time-outs.
struct Counters {
  uint32_t garbageBytes, eventsDropped, strayResponses, timeouts;
};
Counters counters();
}  // namespace sl_bt_host
