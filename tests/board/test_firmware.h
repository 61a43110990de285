// A small firmware for the board's own tests. It drives the HAL the way the
// terminal's firmware does (per-byte receive through RxISR, DMA transmit,
// watchdog, RTC, internal flash, Stop 2) and answers one-word commands on
// the host port, each line ended by CR:
//   PING -> PONG            FLAGS -> reset flags in hex
//   STARVE: stop feeding the watchdog      RESET: software reset
//   LED ON|OFF: run LED (E3, lit low)      IN F12: level of a pin
//   OUT E6 1|0: drive an output
//   FLASH W <hex16>: program the first double word of bank 2
//   FLASH R -> its content                 VER -> versions from the flash
//   TIME hh:mm:ss | TIME -> RTC            SLEEP: Stop 2 until C13 rises
//   ERR -> error codes seen by HAL_UART_ErrorCallback (host port)
//   ERR4 -> the same for UART4, whose reception then restarts
//   SPIN: loop for ever without a poll point    COUNT -> lines since boot
//   BURST n -> n bytes 'A'..'Z' by DMA
//   TO4 text: text and CR out on UART4 (230400); each CR-ended line UART4
//   receives comes back on the host port as "M4 <line>" (lines of up to
//   4400 characters both ways: a modem segment and its answer fit)
#pragma once

int testFirmwareMain();
