#!/bin/sh
# A stand-in for the kdr program, for the sampling records and ends that a
# test wants exactly: the rate of "kdr sample -r RATE ..." says what it does.
#   1.0   two records, the values keyed by the channels' names
#   2.0   one record, keyed as the names with their units
#   3.0   the report of a refused port device, status 1
#   4.0   one record, then killed by SIGKILL
case $1 in
  session) while read -r line; do :; done; exit 0 ;;
  sample) ;;
  *) exit 2 ;;
esac
case $3 in
  1.0)
    echo '{"seq":0,"monotonic":12.25,"time":"2027-01-03T22:53:09.113465Z","missed":0,"values":{"ead0":1.19624,"eb3":1,"ea5":200}}'
    echo '{"seq":1,"monotonic":12.5,"time":"2027-01-03T22:53:09.363465Z","missed":3,"values":{"ead0":0.00000,"eb3":0,"ea5":7}}' ;;
  2.0)
    echo '{"seq":0,"monotonic":1,"time":"2027-01-03T22:53:09Z","missed":0,"values":{"EA0 (V)":2.46000,"NEB3":1,"EA5":255}}' ;;
  3.0)
    printf 'Exception EInOutError dans le module kdr dans 000053D0.\nErreur E/S 13.\n' >&2
    exit 1 ;;
  4.0)
    echo '{"seq":0,"monotonic":1,"time":"2027-01-03T22:53:09Z","missed":0,"values":{"ead0":1,"eb3":0,"ea5":3}}'
    kill -KILL $$ ;;
esac
exit 0
