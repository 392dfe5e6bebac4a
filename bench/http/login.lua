-- POST /v1/auth with the bench user's id and password.
wrk.method = "POST"
wrk.body = '{"id":"bench-user","pwd":"bench-pass"}'
wrk.headers["Content-Type"] = "application/json"
