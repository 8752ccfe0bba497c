#!/bin/sh
# A request-key handler that only counts its runs and leaves the key alone.
echo "$1" >>/tmp/upcalls
exit 1
