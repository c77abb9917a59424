"""How much slower than an idle machine this one runs now: the factor every end-to-end wait and
every test's time-out is multiplied by. ORV_E2E_SLOW gives it; without it, the load on each core
this process may use, never below 1. Run as a script, it prints the factor."""
import math
import os


def cores():
    """The cores this process may run on: its affinity, less where a cgroup quota caps it."""
    try:
        count = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        count = os.cpu_count() or 1
    try:
        with open("/sys/fs/cgroup/cpu.max") as f:
            quota, period = f.read().split()[:2]
        if quota != "max":
            count = min(count, max(1, int(int(quota) / int(period) + 0.5)))
    except (OSError, ValueError):
        pass
    return max(1, count)


def factor():
    given = os.environ.get("ORV_E2E_SLOW", "").strip()
    if given:
        try:
            value = float(given)
            if not math.isfinite(value):
                raise ValueError
        except ValueError:
            raise ValueError("ORV_E2E_SLOW must be a number (how many times slower than an idle "
                             "machine), not %r" % given) from None
        return max(1.0, value)
    try:
        load = os.getloadavg()[0]
    except OSError:
        return 1.0
    return max(1.0, round(load / cores(), 2))


if __name__ == "__main__":
    print("%.2f" % factor())
