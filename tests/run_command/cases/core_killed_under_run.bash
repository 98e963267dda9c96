# The development core killed during its start: the run names it and its signal, and ends.
case_core_killed_under_run() {
  kill_under_the_run "development core" "$work/core-killed.log" starting_core
}
