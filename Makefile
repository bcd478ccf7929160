# Postvane build driver. `make` builds the release binary at build/postvane,
# `make test` builds and runs every test, `make demo` routes the shipped example.
BUILD      ?= build
SANBUILD   ?= build-sanitize
FUZZBUILD  ?= build-fuzz
FUZZ_SECONDS ?= 10
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE      ?= cmake
PREFIX     ?= /usr/local
DESTDIR    ?=

.PHONY: all build test test-sanitize test-integration test-exim demo bench fuzz fuzz-run install clean check-deps

all: build

check-deps:
	@command -v $(CMAKE) >/dev/null || { echo "cmake is missing: apt-get install cmake"; exit 1; }
	@command -v g++ >/dev/null || { echo "g++ is missing: apt-get install g++"; exit 1; }
	@test -f /usr/lib/x86_64-linux-gnu/libgtest.a -o -f /usr/lib/libgtest.a -o -d /usr/include/gtest || { echo "GoogleTest is missing: apt-get install libgtest-dev"; exit 1; }
	@test -f /usr/lib/x86_64-linux-gnu/libc.a || { echo "static libc is missing: apt-get install libc6-dev"; exit 1; }
	@command -v python3 >/dev/null || { echo "python3 is missing (the mailbox readers test): apt-get install python3"; exit 1; }
	@command -v strace >/dev/null || { echo "strace is missing (the sync order tests): apt-get install strace"; exit 1; }
	@test -f /usr/lib/x86_64-linux-gnu/libsqlite3.a || { echo "SQLite is missing (the delivery journal): apt-get install libsqlite3-dev"; exit 1; }
	@test -f /usr/lib/x86_64-linux-gnu/libpcre2-8.a || { echo "PCRE2 is missing (HEADER and BODY conditions): apt-get install libpcre2-dev"; exit 1; }
	@command -v useradd >/dev/null || test -x /usr/sbin/useradd || { echo "useradd is missing (the tests of a second local account): apt-get install passwd"; exit 1; }

$(BUILD)/CMakeCache.txt: | check-deps
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

build: $(BUILD)/CMakeCache.txt
	$(CMAKE) --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize: | check-deps
	$(CMAKE) -S . -B $(SANBUILD) -DCMAKE_BUILD_TYPE=Debug -DPOSTVANE_SANITIZE=ON
	$(CMAKE) --build $(SANBUILD) -j $(JOBS)
	cd $(SANBUILD) && ctest --output-on-failure -j $(JOBS)

# Postfix hands mail to postvane, Dovecot serves it over POP3 (as root;
# installs postfix and dovecot-pop3d from Debian's packages when missing).
# The MBOX and MAILDIR layouts are read back by Python, formail and Dovecot
# POP3 and IMAP (dovecot-imapd and procmail are installed when missing).
test-integration: build
	bash tests/integration/run.sh $(abspath $(BUILD))/postvane

# Exim reads the shipped pipe transport (examples/exim-pipe.conf): -bV, -bt,
# -bP. Exim conflicts with Postfix in Debian, so it is only downloaded and
# unpacked into a temporary directory (apt-get download, dpkg -x), never
# installed; the Postfix of test-integration stays as it is.
test-exim:
	bash tests/exim/run.sh

demo: build
	@sh examples/demo.sh $(BUILD)

# Side-by-side measurements against the peers (procmail, cat, a C floor).
bench: build
	BUILD=$(abspath $(BUILD)) python3 bench/bench.py

# libFuzzer targets (clang++ from Debian's clang package).
fuzz:
	@command -v clang++ >/dev/null || { echo "clang++ is missing: apt-get install clang"; exit 1; }
	CXX=clang++ CC=clang $(CMAKE) -S . -B $(FUZZBUILD) -DCMAKE_BUILD_TYPE=Debug -DPOSTVANE_FUZZ=ON
	$(CMAKE) --build $(FUZZBUILD) -j $(JOBS)

# Runs every fuzz target for FUZZ_SECONDS seconds; a crash fails the run.
fuzz-run: fuzz
	@set -e; for target in $(FUZZBUILD)/*_fuzz; do \
	  name=$$(basename $$target); mkdir -p $(FUZZBUILD)/corpus/$$name; \
	  echo "fuzzing $$name for $(FUZZ_SECONDS) s"; \
	  if ! $$target -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 \
	      $(FUZZBUILD)/corpus/$$name fuzz/seeds > $(FUZZBUILD)/$$name.log 2>&1; then \
	    tail -n 60 $(FUZZBUILD)/$$name.log; exit 1; \
	  fi; \
	done

# Installs the program, its manual page and the example site below
# $(DESTDIR)$(PREFIX).
install: build
	install -d $(DESTDIR)$(PREFIX)/bin $(DESTDIR)$(PREFIX)/share/man/man1 \
	  $(DESTDIR)$(PREFIX)/share/doc/postvane/examples/messages/outbound
	install -m 755 $(BUILD)/postvane $(DESTDIR)$(PREFIX)/bin/postvane
	install -m 644 docs/postvane.1 $(DESTDIR)$(PREFIX)/share/man/man1/postvane.1
	install -m 644 README.md $(DESTDIR)$(PREFIX)/share/doc/postvane/README.md
	install -m 644 examples/POSTVANE.CFG examples/POSTVAN2.CFG $(DESTDIR)$(PREFIX)/share/doc/postvane/examples/
	install -m 644 examples/postfix-pipe.cf examples/exim-pipe.conf examples/postvane-sweep.cron examples/postvane-sweep.service examples/postvane-sweep.timer $(DESTDIR)$(PREFIX)/share/doc/postvane/examples/
	install -m 644 examples/postfix-lmtp.cf examples/exim-lmtp.conf examples/postvane-lmtp.socket examples/postvane-lmtp@.service $(DESTDIR)$(PREFIX)/share/doc/postvane/examples/
	install -m 644 examples/messages/*.msg $(DESTDIR)$(PREFIX)/share/doc/postvane/examples/messages/
	install -m 644 examples/messages/outbound/*.msg $(DESTDIR)$(PREFIX)/share/doc/postvane/examples/messages/outbound/

clean:
	rm -rf $(BUILD) $(SANBUILD) $(FUZZBUILD)
