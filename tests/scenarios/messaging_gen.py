#!/usr/bin/env python3
# Writes the messaging scenarios beside it (messaging_*.scn): their binary
# payloads, the 100000-byte received message and the CRC trailers the host
# reads back are made here, so that the scripts stay byte for byte exact.
# Run it again after changing a scenario below.
import os
import random
def crc16(b):
    c=0
    for x in b:
        c^=x<<8
        for _ in range(8):
            c=((c<<1)^0x1021)&0xFFFF if c&0x8000 else (c<<1)&0xFFFF
    return c
def trailer(b):
    c=crc16(b); return bytes([c>>8,c&0xFF])
def esc(b):
    # scenario TEXT: printable except backslash and '#' as is, the rest \xNN
    out=[]
    for x in b:
        if 0x21<=x<=0x7E and x not in (0x5C,0x23): out.append(chr(x))
        else: out.append('\\x%02X'%x)
    return ''.join(out)
def hexs(b): return 'hex:'+b.hex().upper()
rnd=random.Random(16)
binpay=bytes(range(256))*11+bytes(rnd.randrange(256) for _ in range(184))  # 3000 bytes
assert len(binpay)==3000

D=os.path.dirname(os.path.abspath(__file__))+'/'
# ---------- MO at 115200 ----------
s=f'''# Messages a host writes reach the satellite service byte for byte: text,
# JSON and binary writes at 115200 baud, each with its CRC trailer (the
# service refuses a message whose trailer does not match). The queue,
# status and statistics queries then report what the modem did.
expect Quenmar Orbita within 60s
expect-log Iridium connected within 20s
send AT+IMTT\\r
expect +IMTT: 244,"default"\\r+IMTT: 247,"management"\\rOK\\r within 1s
send AT+IMTWT=hello\\r
expect +IMTWT:  within 1s
expect-mo 244 hello within 10s
send AT+IMTWT=244,"a,b c"\\r
expect +IMTWT:  within 1s
expect-mo 244 a,b\\x20c within 10s
send AT+IMTWJ=244,{{"temp":21.5,"id":[1,2]}}\\r
expect +IMTWJ:  within 1s
expect-mo 244 {{"temp":21.5,"id":[1,2]}} within 10s
# 3000 bytes of every value: three segments of the modem's 1447 bytes.
send AT+IMTWB=244,3000\\r
expect +IMTWB: READY\\r within 1s
send {esc(binpay+trailer(binpay))}
expect +IMTWB:  within 2s
expect-mo 244 {hexs(binpay)} within 10s
send AT+IMTWU=3000\\r
expect +IMTWU: READY\\r within 1s
send {esc(binpay)}
expect +IMTWU:  within 2s
expect-mo 244 {hexs(binpay)} within 10s
wait 500ms
send AT+IMTQ\\r
expect +IMTQ: MO,0,0\\r+IMTQ: MT,0,0\\rOK\\r within 1s
send AT+IMTS\\r
expect +IMTS: 244,"default",5,0,0,0\\r within 1s
# Refused writes: a reserved topic, a topic the account lacks, a wrong CRC.
send AT+IMTWT=247,x\\r
expect +IMTWT ERROR: 4\\rOK\\r within 1s
send AT+IMTWT=555,x\\r
expect +IMTWT ERROR: 1\\rOK\\r within 1s
send AT+IMTWB=3\\r
expect +IMTWB: READY\\r within 1s
send abc\\x00\\x00
expect +IMTWB ERROR: 5\\rOK\\r within 1s
# The modem reports a trailer error: finished, but the service has nothing.
modem mo-status user_supplied_crc_error
send AT+IMTWT=refused\\r
expect +IMTWT:  within 1s
expect-modem PUT messageOriginateSegment within 10s
wait 1s
send AT+IMTWT=last\\r
expect +IMTWT:  within 1s
expect-mo 244 last within 10s
wait 500ms
send AT+IMTS\\r
expect +IMTS: 244,"default",7,0,0,0\\r within 1s
'''
open(D+'messaging_mo.scn','w').write(s)

# ---------- MO in 9603 emulation at 19200 ----------
s=f'''# 9603 modem emulation (19200 baud, every byte echoed): text and binary
# writes reach the satellite service byte for byte.
host-line 19200 N 1
expect-log Iridium connected within 60s
send AT+IMTWT=hello 9603\\r
expect AT+IMTWT=hello 9603\\r+IMTWT:  within 1s
expect-mo 244 hello\\x209603 within 10s
send AT+IMTWB=244,3000\\r
expect AT+IMTWB=244,3000\\r+IMTWB: READY\\r within 1s
send {esc(binpay+trailer(binpay))}
expect +IMTWB:  within 5s
expect-mo 244 {hexs(binpay)} within 10s
send AT+IMTWU=4\\r
expect +IMTWU: READY\\r within 1s
send \\x00\\xFF\\r\\n
expect \\x00\\xFF\\r\\n+IMTWU:  within 1s
expect-mo 244 hex:00FF0D0A within 10s
wait 500ms
send AT+IMTQ\\r
expect +IMTQ: MO,0,0\\r+IMTQ: MT,0,0\\rOK\\r within 1s
'''
open(D+'messaging_mo_9603.scn','w').write(s)
open(D+'messaging_mo_9603.user.cfg','w').write('{"Serial": {"Enabled": true, "mode": "EMU_9603", "baud": 115200}}\n')

# ---------- MT: 100000 bytes ----------
alpha=b'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.,;:-_=+*/()[]{}<>!?@$%^&|~'
big=bytes(rnd.choice(alpha) for _ in range(100000))
s=f'''# A received message of 100000 bytes arrives in the service's 1446-byte
# segments, rings the host, reads back byte for byte with its trailer, and
# +IMTA removes it. The statistics count it.
expect Quenmar Orbita within 60s
expect-log Iridium connected within 20s
wait 3s
mt 244 {big.decode()}
expect +IMTMTRING: 244,0,100000\\rOK\\r within 30s
send AT+IMTMTS\\r
expect +IMTMTS: 244,0,100000 \\rOK\\r within 1s
send AT+IMTQ\\r
expect +IMTQ: MO,0,0\\r+IMTQ: MT,1,100002\\rOK\\r within 1s
send AT+IMTRB\\r
expect {esc(big+trailer(big))}\\rOK\\r within 15s
send AT+IMTRT=244\\r
expect {esc(big)}\\rOK\\r within 15s
send AT+IMTA=0\\r
expect OK\\r within 1s
send AT+IMTQ\\r
expect +IMTQ: MO,0,0\\r+IMTQ: MT,0,0\\rOK\\r within 1s
send AT+IMTRB\\r
expect +IMTRB ERROR: 1\\rOK\\r within 1s
send AT+IMTS\\r
expect +IMTS: 244,"default",0,1,0,0\\r within 1s
'''
open(D+'messaging_mt_large.scn','w').write(s)

# ---------- MT ring ----------
s='''# The ring: a received message is announced at once and again every 300 s
# until acknowledged; after +IMTC1 clears the queue, a new message is not
# announced until the next +IMTA (even one that fails). A message whose
# trailer is wrong is dropped unannounced and counted failed.
expect Quenmar Orbita within 60s
expect-log Iridium connected within 20s
wait 3s
mt 244 first
expect +IMTMTRING: 244,0,5\\rOK\\r within 10s
expect-none +IMTMTRING within 295s
expect +IMTMTRING: 244,0,5\\rOK\\r within 10s
mt 244 second
expect-none +IMTMTRING: 244,1 within 5s
send AT+IMTRT\\r
expect first\\rOK\\r within 1s
send AT+IMTA=1\\r
expect +IMTA ERROR: 1\\rOK\\r within 1s
send AT+IMTA\\r
expect OK\\r+IMTMTRING: 244,1,6\\rOK\\r within 1s
send AT+IMTC1\\r
expect +IMTC1\\rOK\\r within 1s
mt 244 third
expect-none +IMTMTRING within 310s
send AT+IMTMTS\\r
expect +IMTMTS: 244,2,5 \\rOK\\r within 5s
send AT+IMTA=99\\r
expect +IMTA ERROR: 1\\rOK\\r+IMTMTRING: 244,2,5\\rOK\\r within 1s
send AT+IMTA\\r
expect OK\\r within 1s
# Ring off: the next message is not announced, but can be read.
send AT+UNS=0\\r
expect OK\\r within 1s
mt 244 quiet
expect-none +IMTMTRING within 5s
send AT+IMTRT\\r
expect quiet\\rOK\\r within 1s
send AT+IMTA\\r
expect OK\\r within 1s
send AT+UNS=1\\r
expect OK\\r within 1s
mt 244 broken bad-crc
expect-none +IMTMTRING within 5s
send AT+IMTS\\r
expect +IMTS: 244,"default",0,4,0,1\\r within 1s
'''
open(D+'messaging_ring.scn','w').write(s)
