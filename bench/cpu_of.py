#!/usr/bin/env python3
"""Runs a program and prints its own CPU time, its children's and the wall
time, in milliseconds: "own_ms children_ms wall_ms". The process is read
from /proc while it is a zombie, before it is reaped, so its own time leaves
out every child it ran (smartctl, the logger)."""
import os
import sys
import time

pid = os.fork()
if pid == 0:
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.dup2(devnull, 2)
    os.execv(sys.argv[1], sys.argv[1:])
t0 = time.monotonic()
os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
wall = (time.monotonic() - t0) * 1000
with open(f"/proc/{pid}/stat") as f:
    fields = f.read().rsplit(")", 1)[1].split()
utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
os.waitpid(pid, 0)
tick_ms = 1000 / os.sysconf("SC_CLK_TCK")
print(f"{(utime + stime) * tick_ms:.0f} {(cutime + cstime) * tick_ms:.0f} {wall:.0f}")
