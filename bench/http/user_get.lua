-- GET with the bench user's access token (environment TOKEN).
wrk.headers["Authorization"] = "Bearer " .. os.getenv("TOKEN")
