// Command groups that run on the AT engine: messaging (binary payload
// collection, the received-message ring), device and positioning commands,
// firmware update. Every handler has the engine's handler form.
#pragma once

#include <cstdint>

// Handlers of the atCmds rows.
int32_t userSerialRspCsq(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspUns(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspGnss(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspImtt(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspImtc(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspImtq(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspImts(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspImtwt(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspImtwb(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspImtmos(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspImtmts(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspImtrt(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspImtrb(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspImta(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspCttn(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspCtok(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspCrbt(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspCfgr(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspCfgw(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspCpow(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspImtwj(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspImtwu(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspMdev(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspCtst(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspCdfu(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspCmem(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspApntuk(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspApntwk(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspApntgs(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspApntcfg(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspApnt(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspCsum(char* args, uint8_t row, uint32_t remaining);

// Binary payload mode: one serial byte (receive interrupt), a USB
// destination and its copied length (USB interrupt), the receive task's step.
void userSerialBinRxByte(uint8_t byte);
uint8_t* userSerialBinGetReceiveBuffer(uint32_t maxLen, uint32_t* outLen);
void userSerialBinReceived(uint32_t len);
void userSerialBinTaskStep();

// The received-message ring, run by the command task: returns 1 when a
// message waits for its acknowledge (the task then waits for bit 0 of
// userSerialFlags), 0 when the queue is empty.
uint8_t userSerialRingStep();
// Timer callbacks: ring repeat, binary-data time-out.
void userSerialRingRepeat(void* argument);
void userSerialImtWbTimeout(void* argument);
