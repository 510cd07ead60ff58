# The two entry points of the README. Each does the whole set-up on its own.
.PHONY: setup test demo

setup:
	bash scripts/setup.sh

test: setup
	cd build/native && ../../.venv/bin/ctest --output-on-failure -j 8

demo: setup
	@echo "demo arrives with the Python module"
