#!/usr/bin/env python3
# Writes the messaging scenarios beside it (messaging_*.scn): their binary
# payloads, the 100000-byte received message and the CRC trailers the host
# reads back are made here, so that the scripts stay byte for byte exact.
# Run it again after changing a scenario below.
import math
import os
import random
import sys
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

# ---------- the soak ----------
# Messages of random sizes both ways, one at a time, under faults: modem
# reboots and refused ranges in the middle of MO messages, late repeats of
# the modem's answers and reports, final reports that fail a message, MT
# messages with a bad trailer or with repeated or reordered segments, a
# modem reboot in the middle of an MT message, and noise on the host's line.
# Every MO message must reach the service byte for byte exactly once, or,
# when the modem reports it refused, never; every good MT message rings
# once, reads back byte for byte and is acknowledged; a bad one never rings.
# A modem that boots again on its own reboots the terminal: the message then
# queued is lost with the queue, which the host learns from the banner.
def soak(n, maxsize, seed):
    r=random.Random(seed)
    def size():
        # Sizes spread evenly over their orders of magnitude, 1 to maxsize.
        return max(1,min(maxsize,int(round(10**r.uniform(0,math.log10(maxsize))))))
    def segs(length): return (length+2+1446)//1447
    out=['# The messaging soak: %d messages of 1 to %d bytes each way with faults' % (n,maxsize),
         '# (written by messaging_gen.py, seed %d).' % seed,
         'expect Quenmar Orbita within 60s',
         'expect-log Iridium connected within 20s',
         'wait 3s']
    def rebooted():
        # Back on the network, and past the management report it queues then.
        out.append('expect Quenmar Orbita within 30s')
        out.append('wait 12s')
    mo_finished=0; delivered=0; mt_ok=0; mt_bad=0; mtid=0
    def noise():
        k=r.randrange(3)
        if k==0:
            junk=bytes(r.randrange(1,256) for _ in range(r.randrange(1,12))).replace(b'\r',b'.')
            out.append('send %s\\r' % esc(junk))
        elif k==1:
            out.append('uart-error host %s' % r.choice(['noise','framing','parity','overrun']))
            out.append('send \\r')
        else:
            out.append('send AT+IMTT\\r')
            out.append('expect +IMTT: 244,"default"\\r within 1s')
        out.append('wait 200ms')
    for i in range(n):
        # ---- MO ----
        length=size()
        body=bytes(r.randrange(256) for _ in range(length))
        body=bytes([i&0xFF,(i>>8)&0xFF])[:length]+body[2:]
        fault=r.choice(['none','none','none','reboot','range','late-status','late-answer','refused','timeout'])
        k=r.randrange(1,segs(length)+1)
        refused=False
        if fault=='reboot': out.append('modem mo-fault reboot segment %d' % k)
        elif fault=='range': out.append('modem mo-fault range segment %d' % k)
        elif fault=='late-status': out.append('modem duplicate messageOriginateStatus after 2s')
        elif fault=='late-answer': out.append('modem duplicate messageOriginateSegment after 150ms')
        elif fault=='refused':
            out.append('modem mo-status user_supplied_crc_error'); refused=True
        elif fault=='timeout': out.append('modem mo-status segment_timeout')
        if r.random()<0.3: noise()
        out.append('send AT+IMTWB=244,%d\\r' % length)
        out.append('expect +IMTWB: READY\\r within 2s')
        out.append('send %s' % esc(body+trailer(body)))
        out.append('expect +IMTWB:  within %ds' % (length//8000+3))
        if fault=='reboot':
            rebooted()
            mo_finished=0; mt_ok=0; mt_bad=0
            continue
        if fault in ('range','timeout'):
            # The modem is restarted, and the statistics start again with
            # the topics it then reports; the message goes again after.
            mo_finished=0; mt_ok=0; mt_bad=0
        mo_finished+=1
        # A retried message waits 10 s before its second announcement and
        # a restarted modem takes its time to come back.
        slack=length//4000+(90 if fault in ('range','timeout') else 15)
        if refused:
            # Settled (the service never sees it) before the next one.
            out.append('expect-modem PUT messageOriginateSegment within %ds' % slack)
            out.append('wait %ds' % (length//20000+2))
        else:
            delivered+=1
            out.append('expect-mo 244 %s within %ds' % (hexs(body),slack))
        # ---- MT ----
        length=size()
        body=bytes(r.randrange(256) for _ in range(length))
        opts=''
        kind=r.choice(['none','none','bad','dup','order','small','reboot'])
        if kind=='bad': opts=' bad-crc'
        elif kind=='dup': opts=' dup-segment'
        elif kind=='order': opts=' out-of-order'
        elif kind=='small': opts=' segment %d' % r.randrange(1,1447)
        elif kind=='reboot': opts=' segment 100'
        if r.random()<0.3: noise()
        out.append('mt 244 %s%s' % (hexs(body),opts))
        ring_within=length//5000+10
        if kind=='bad':
            mtid+=1; mt_bad+=1
            out.append('expect-none +IMTMTRING within 5s')
            continue
        # Long enough (ten lines or more, 20 ms apart) to be cut by the reboot.
        if kind=='reboot' and length>=1000:
            out.append('wait 60ms')
            out.append('modem reboot')
            rebooted()
            mo_finished=0; mt_ok=0; mt_bad=0
            mtid+=1
        out.append('expect +IMTMTRING: 244,%d,%d\\rOK\\r within %ds' % (mtid&0xFF,length,ring_within))
        mtid+=1
        out.append('send AT+IMTRB\\r')
        out.append('expect %s\\rOK\\r within %ds' % (esc(body+trailer(body)),length//8000+3))
        out.append('send AT+IMTA\\r')
        out.append('expect OK\\r within 1s')
        mt_ok+=1
    out.append('wait 2s')
    out.append('expect-mo-count 244 %d' % delivered)
    out.append('send AT+IMTQ\\r')
    out.append('expect +IMTQ: MO,0,0\\r+IMTQ: MT,0,0\\rOK\\r within 1s')
    out.append('send AT+IMTS\\r')
    out.append('expect +IMTS: 244,"default",%d,%d,0,%d\\r within 1s' % (mo_finished,mt_ok,mt_bad))
    return '\n'.join(out)+'\n'

if len(sys.argv)>1 and sys.argv[1]=='--soak':
    # messaging_gen.py --soak MESSAGES MAXSIZE SEED OUT: a longer soak elsewhere.
    open(sys.argv[5],'w').write(soak(int(sys.argv[2]),int(sys.argv[3]),int(sys.argv[4])))
    sys.exit(0)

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

# ---------- loopback and the status queries ----------
# The store ids other senders draw are not fixed, so +IMTMOS is asked for a
# run of ids and the answer looked for among them.
mos_sweep=''.join('send AT+IMTMOS=%d\\r\nwait 20ms\n' % i for i in range(1,11))
s=f'''# Loopback: after AT+CTST=2 the modem returns each message sent as a
# received one, byte for byte, and the service gets none of them; AT+CTST=3
# brings the terminal back onto the network. +IMTMOS reports the state the
# modem's handling left a message in (sending while the modem is slow to
# answer its announcement, finished once it reported), +IMTMTS the received
# message the modem pushed.
expect Quenmar Orbita within 60s
expect-log Iridium connected within 20s
send AT+IMTMOS=250\\r
expect +IMTMOS ERROR: 1\\rOK\\r within 1s
send AT+CTST=2\\r
expect +CTST:\\rOK\\r within 1s
expect-modem PUT operationalState {{"state": "loopback"}} within 10s
wait 2s
send AT+IMTWT=echo me\\r
expect +IMTWT:  within 1s
expect +IMTMTRING: 244, within 10s
expect ,7\\rOK\\r within 1s
send AT+IMTMTS\\r
expect +IMTMTS: 244, within 1s
expect ,7 \\rOK\\r within 1s
send AT+IMTRT\\r
expect echo me\\rOK\\r within 1s
send AT+IMTA\\r
expect OK\\r within 1s
send AT+IMTWB=244,3000\\r
expect +IMTWB: READY\\r within 1s
send {esc(binpay+trailer(binpay))}
expect +IMTWB:  within 2s
expect +IMTMTRING: 244, within 10s
expect ,3000\\rOK\\r within 1s
send AT+IMTRB\\r
expect {esc(binpay+trailer(binpay))}\\rOK\\r within 3s
send AT+IMTA\\r
expect OK\\r within 1s
send AT+IMTMTS\\r
expect-none +IMTMTS: within 1s
expect-mo-count 244 0
# Back to normal: the next message reaches the service, not the terminal.
send AT+CTST=3\\r
expect +CTST:\\rOK\\r within 1s
expect-modem PUT operationalState {{"state": "active"}} within 10s
expect-log Iridium connected within 20s
modem delay messageOriginate 5s
send AT+IMTWT=slow\\r
expect +IMTWT:  within 1s
expect-modem PUT messageOriginate {{"topic_id":244, within 5s
wait 1s
{mos_sweep}expect +IMTMOS: 244,2, within 2s
expect-mo 244 slow within 15s
modem delay messageOriginate 0s
wait 500ms
{mos_sweep}expect +IMTMOS: 244,5, within 2s
expect-none +IMTMOS: 244,2, within 1s
expect-none +IMTMTRING within 5s
expect-mo-count 244 1
'''
open(D+'messaging_loopback.scn','w').write(s)
open(D+'messaging_soak.scn','w').write(soak(16,100000,16))
