# The hosts the test build is given: the end-to-end tests serve them from a local stand-in of the
# web app inside their own network namespace.
TOLVANE_TEST_HOST_FLAGS=(
  -DTOLVANE_APP_HOST=app.tolvane.test
  -DTOLVANE_API_HOST=api.tolvane.test
  -DTOLVANE_SANDBOX_HOST=sandbox.tolvane.test
  -DTOLVANE_COLLAB_HOST=collab.tolvane.test
  -DTOLVANE_CHALLENGE_HOST=challenge.tolvane.test
  -DTOLVANE_DOCS_URL=https://docs.tolvane.test
)
