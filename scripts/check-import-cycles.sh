#!/usr/bin/env bash
# Finds import cycles between the front end's modules (apps/desktop/src), type-only imports
# included: two modules that import each other, directly or through others, can only be read,
# changed and tested together. The front end's counterpart of check-include-cycles.sh; run by the
# test suite (the ImportCycles test) and by the front end's `npm test`. By hand:
#
#   bash scripts/check-import-cycles.sh
#
# It needs the front end's packages (npm ci in apps/desktop, which the build runs).
set -euo pipefail
cd "$(dirname "$0")/../apps/desktop"
exec npx --no-install madge --circular --no-spinner --extensions ts,tsx --ts-config tsconfig.json src
