#!/usr/bin/env bash
# Fuzzes the HEX loader core with libFuzzer for a bounded time
# (FLASHMERE_FUZZ_SECONDS, default 60), starting from the corpus in the tree;
# on every input the loader must agree with a plain model of the rules.
# New inputs go to a scratch folder, so the tree's corpus stays small.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FLASHMERE_FUZZ_SECONDS:-60}
out=build-fuzz
mkdir -p "$out/corpus" "$out/artifacts"
# The digests come from libsodium.
read -ra sodium <<< "$(pkg-config --cflags --libs libsodium)"
clang++ -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Icommon -Itests/fuzz common/hexcore.cpp common/sha256.cpp tests/fuzz/hexmodel.cpp tests/fuzz/fuzz_hexcore.cpp \
  -o "$out/fuzz_hexcore" "${sodium[@]}"
"$out/fuzz_hexcore" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -artifact_prefix="$out/artifacts/" -print_final_stats=1 \
  "$out/corpus" tests/fuzz/corpus
echo "fuzz: no crash in ${seconds} s"
