# A job's command, as the user: plants a link to a root-only canary in CANARIES at each place in the
# user's working directory DEVELOPMENT where a run command as root once acted, in place of the
# directories it entered too (the log's link names a file that does not exist yet: root would make
# it), and makes a delivery-job record in HOME whose file name holds a terminal's control
# sequences: a clipboard write, a window title, a carriage return and colours, then SUFFIX.
# Usage: sh -c "$(cat plant-links.sh)" plant DEVELOPMENT CANARIES HOME SUFFIX
set -e
development=$1 canaries=$2 home=$3 suffix=$4
for directory in development-core inputs maker pinned administrator distribution; do
  rm -rf "${development:?}/$directory" && ln -s "$canaries/$directory" "$development/$directory"
done
for file in development-core.log actuator-service.pid source.identity development-core-state/control-token; do
  rm -f "$development/$file" && ln -s "$canaries/${file##*/}" "$development/$file"
done
records="$home/.local/share/Corvane/Delivery Jobs"
mkdir -p -m 0700 "$records" && printf '{}' >"$records/$(printf '\033]52;c;cHduZWQ=\007\033]0;owned\007\r\033[31mred\033[0m%s' "$suffix").json"
echo planted
