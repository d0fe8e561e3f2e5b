# The velmaris runner project has no Python code; the build backend needs this package.
