#!/bin/sh
# Example fetcher: stands in for a real news client so that the drivers can be
# tried without a news server.
#
#   artpull.exe SERVER GROUP     (tolvera, and tolvera2 under a server line)
#   artpull.exe GROUP            (tolvera2 before any server line)
#
# The group line waiting in group.id is "COUNT GROUP": COUNT is the number of
# the last article fetched so far ("new GROUP": none yet). Each call "fetches" the next few articles of
# GROUP, writes each into a file without extension in the current directory and
# leaves the line with the advanced count in group.id, one line ended by CR LF.
set -eu

if [ "$#" -ge 2 ]; then
  server=$1
  shift
else
  server=news.example.invalid
fi
if [ "$#" -lt 1 ] || [ -z "$1" ]; then
  echo "artpull: no group given" >&2
  exit 2
fi
group=$1

# The first line only; the driver's line ends with CR LF.
line=$(head -n 1 group.id | tr -d '\r')
[ -n "$line" ] || line=$group
count=${line%% *}
if [ "$count" = new ]; then
  line=${line#new }
  count=${line%% *}
fi
case $count in
  '' | *[!0-9]*)
    # A line without a count starts counting now.
    count=0
    rest=" $line"
    ;;
  *) rest=${line#"$count"} ;;
esac

# A few new articles per call, so that successive runs show the counts move.
case $group in
  example.alpha) new=3 ;;
  example.beta) new=2 ;;
  *) new=1 ;;
esac

# Article names must not contain a dot: a name with an extension is not an
# article to the driver.
stem=$(printf '%s' "$group" | tr -c 'A-Za-z0-9\n' '_')
date=$(LC_ALL=C date -u '+%a, %d %b %Y %H:%M:%S +0000')
i=0
while [ "$i" -lt "$new" ]; do
  i=$((i + 1))
  n=$((count + i))
  name="${stem}_$n"
  {
    printf 'Path: %s!not-for-mail\n' "$server"
    printf 'From: Example Poster <poster@example.invalid>\n'
    printf 'Newsgroups: %s\n' "$group"
    printf 'Subject: Sample article %d in %s\n' "$n" "$group"
    printf 'Message-ID: <%d.%s@%s>\n' "$n" "$group" "$server"
    printf 'Date: %s\n' "$date"
    printf 'Lines: 4\n'
    printf '\n'
    printf 'This is sample article %d of %s,\n' "$n" "$group"
    printf 'made up by the example fetcher for %s.\n' "$server"
    printf -- '-- \nexample signature\n'
  } >"$name.part"
  # Appears under its final name only when complete.
  mv "$name.part" "$name"
done

printf '%d%s\r\n' "$((count + new))" "$rest" >group.id
echo "artpull: $server $group: articles $((count + 1))-$((count + new))"
