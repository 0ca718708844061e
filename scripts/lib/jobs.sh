# SPDX-License-Identifier: GPL-2.0-or-later
# shellcheck shell=bash
# How many jobs the scripts run at once (builds, ctest, fuzz workers):
# KESTROM_JOBS when set, else one per core this process may use (nproc
# follows taskset and cgroup limits), but no more than one per GiB of
# available memory: a test runs two tshark processes beside its own, and the
# sanitized host takes several times the memory of the plain one.
# Source it; it sets kestrom_jobs.

# jobs_for_machine: prints the default for this machine.
jobs_for_machine() {
  local cores gib
  cores=$(nproc)
  gib=$(awk '/^MemAvailable:/ {print int($2 / 1048576)}' /proc/meminfo 2>/dev/null)
  if [ -n "$gib" ] && [ "$gib" -lt "$cores" ]; then
    cores=$gib
  fi
  echo $((cores > 0 ? cores : 1))
}

kestrom_jobs=${KESTROM_JOBS:-$(jobs_for_machine)}
case $kestrom_jobs in
  '' | *[!0-9]* | 0*) echo "KESTROM_JOBS must be a positive number, not '$kestrom_jobs'" >&2; exit 2 ;;
esac
