# Appended to the first lines a run prints to paste, which start the agent as a coprocess, in an
# interactive bash: names the agent's processes, ends them the README's way, `kill $agent_PID`,
# says so and waits for the FIFO AGENT_DONE, so that the shell that pasted the lines stays while
# the check looks. AGENT_USER is the user the agent runs as.
echo "agent: $(pgrep -d ' ' -u "$AGENT_USER" -f -- --requester-controller-stdio)"
kill "$agent_PID"
echo "killed"
read -r _ <"$AGENT_DONE"
